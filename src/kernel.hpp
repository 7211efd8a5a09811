// Every behaviour of the kernel that the watch, the keeper and the pipe
// paths rely on, in one place: where it is documented (or "undocumented"),
// what rests on it, and what vell does where it does not hold.  The
// manual's CAVEATS says the same in short, and a test of each row says
// what the kernel it runs on does.  Nothing here is called: it is the
// list that the code's checks answer to.  Then the timing windows, in
// microseconds, that stand where the kernel tells late or a process has
// not yet run, each with what it guards.
#ifndef VELL_KERNEL_HPP
#define VELL_KERNEL_HPP

#include <cstdint>

struct KernelBehaviour {
    const char *name;   // how the manual and the contract test name it
    const char *where;  // the man page that documents it, or "undocumented"
    const char *guards; // what vell decides from it
    const char *ifNot;  // what vell does where it fails or does not hold
};

constexpr KernelBehaviour KernelBehaviours[] = {
    {"fanotify event length", "fanotify(7)",
     "each event is read by its own event_len (52, 56 or 76 bytes on Linux 7.3 "
     "by file system, with the file handle); no fixed size and no FIONREAD "
     "count is taken for a number of events",
     "an event that is not whole or not of this version: the openers are "
     "unknown for the run (a gap), never counted"},
    {"fanotify pid", "fanotify_init(2), fanotify(7)",
     "vell's own events carry its pid; another's carry theirs, or 0 for an "
     "unprivileged listener: those told by pid count once, those with 0 each",
     "nothing rests on other pids; a reader that closed before anything was "
     "taken is not counted, so that one process told twice is one reader"},
    {"fanotify merge", "fanotify(7); two processes' events apart: measured",
     "one process's consecutive events of one file may be merged (documented); "
     "two processes' are not (measured on Linux 6.18 and 7.3, not documented)",
     "merging is not relied on: openers are counted by pid, or each; two "
     "processes told as one are then one opener, which the end of the pass "
     "judges again"},
    {"fanotify unprivileged", "fanotify_init(2)",
     "a group with FAN_REPORT_FID for a user other than root, since Linux "
     "5.13; at most 128 groups a user",
     "no group (EPERM, EMFILE): openers are not told apart, and the run says "
     "so in a line (the FIFO form) or with -v (the command form, where the "
     "consumer's own openings are still counted)"},
    {"file handle", "name_to_handle_at(2), fanotify(7)",
     "the FIFO's handle, with AT_HANDLE_FID (Linux 6.5) where the file system "
     "gives no export handle (overlayfs), is the one its events name",
     "no handle, or no mark: that FIFO's openers are not told apart, and a "
     "line says so"},
    {"inotify order and merge", "inotify(7)",
     "a watch's openings, readers' closes, reads and link changes come in "
     "order; identical events in a row are merged while unread",
     "an overflow counts as a cut; merged openings are told apart by fanotify "
     "and by the consumer's descriptors"},
    {"inotify instance", "inotify_init1(2), inotify(7)",
     "an inotify instance for the run, refused past the user's "
     "max_user_instances (EMFILE) or the system's files (ENFILE)",
     "none: no watch; the run goes on as the build without it does (vell "
     "opens each FIFO itself, and a reopening is served from its own "
     "opening), and says so in a line"},
    {"inotify through /proc", "proc(5), inotify_add_watch(2)",
     "a FIFO is watched through /proc/self/fd/N, the inode a descriptor has "
     "open whatever its name",
     "no /proc: no watch; the run goes on as the build without it does, and "
     "says so in a line"},
    {"reader woken late", "undocumented",
     "a reader that waits in its opening joins the pipe when vell opens it, "
     "but is told only when it has had a processor: vell waits 5 ms for the "
     "first other reader, then judges again at the end of the pass once the "
     "readers told have closed",
     "a reader still there then fails the run (a writer's opening without "
     "waiting succeeds only while a reader has the FIFO open); one not yet in "
     "the pipe at the end is not vell's opening"},
    {"close told before release", "undocumented",
     "a reader's close is queued to the watch before the pipe counts the reader "
     "gone: a writer's opening just after it can still succeed",
     "the end so opened waits (200 ms at most) for POLLERR, the reader gone, "
     "before it is taken for a reader still there"},
    {"writer open without waiting", "fifo(7), open(2); a waiting reader: measured",
     "O_WRONLY|O_NONBLOCK fails with ENXIO while no reader has the FIFO open "
     "(documented), and succeeds, joining its pipe, while a reader waits in "
     "its opening (measured on Linux 6.18 and 7.3: fifo(7) says only that the "
     "other end must be open)",
     "none: the FIFO form's opening rests on it, and the contract test fails "
     "where it does not hold"},
    {"pipe of a FIFO", "fifo(7), pipe(7)",
     "one pipe for a FIFO while any end is open: bytes left in it, and a "
     "reader that comes back, stay with it",
     "none: the replay, the twin and the mark rest on it"},
    {"pipe unread bytes", "pipe(7)", "FIONREAD on a pipe is the bytes not yet read",
     "a failure is no count: the pass fails, never takes it for all taken"},
    {"pipe size", "fcntl(2), pipe(7)",
     "F_GETPIPE_SZ and F_SETPIPE_SZ; new pipes of 16 pages, refused past the "
     "user's share of pipe pages (EPERM)",
     "an unknown size leaves the waits to poll(2); a pipe that cannot be "
     "marked refuses the reopening that the mark guards"},
    {"no reader", "poll(2)", "POLLERR on a pipe's write end once its last reader closed",
     "none: a reader's close is told by the next write too"},
    {"write ended by a signal", "signal(7), signal-safety(7), pipe(7)",
     "a write that waits for a pipe's room ends when a handler without "
     "SA_RESTART runs, with EINTR or the count written; fcntl is "
     "async-signal-safe, and O_NONBLOCK that a handler sets makes the next "
     "write fail with EAGAIN where it would wait: where no next opening can "
     "come, a full pipe is waited for in the write",
     "none: documented; where the pipe's flags cannot be changed, vell waits "
     "for room in poll(2) instead"},
    {"kcmp", "kcmp(2)",
     "two descriptors of the consumer's processes are one opening or two",
     "denied (seccomp, no ptrace access): no count, never a second opening; "
     "a line says so"},
    {"proc descriptors", "proc(5)",
     "/proc/PID/fd and /proc/PID/task/TID/children of the consumer's "
     "processes, readable where they are dumpable and the user's; proc(5) "
     "calls a children list reliable only while the children are stopped or "
     "frozen: a process that starts or ends during the walk may be missed, so "
     "the count is at least, never at most",
     "unreadable or missing, or more than 512 processes: no count, never a "
     "second opening; a line says so.  A process missed by the walk is a "
     "second opening not counted (the manual's CAVEATS)"},
    {"subreaper and death signal", "prctl(2)",
     "the keeper reaps what the consumer starts; the consumer is killed when "
     "the keeper dies; vell is given what the consumer started if the keeper "
     "dies, and ends it",
     "a subreaper refused: a line says what is not ended; a death signal "
     "refused: the consumer is not run (126).  Without them at all: the "
     "manual's CAVEATS of the build without the Linux-only code"},
    {"splice to a pipe", "splice(2)",
     "whole blocks of a file moved into the FIFO without waiting",
     "a refusal of the first move: the pass reads and writes"},
};

// ---- The timing windows.

// After vell's own opening of the FIFO given: the wait for the first other
// reader that it woke to be told ("reader woken late"), then a moment for
// others woken with it.  A reader that gets no processor in that time is
// judged at the end of the pass instead.
constexpr int64_t FirstReaderUs = 5000;
constexpr int64_t MoreReadersUs = 200;

// How long a pipe let go of waits for the closes of its readers before it
// is judged: a reader that keeps its opening past its end of file costs
// this much at the end, and is then judged on what was told.
constexpr int64_t CloseWaitUs = 500000;

// How long a reader whose close was told may take to let go of the pipe
// ("close told before release"): a busy machine can hold the rest of the
// close back.
constexpr int64_t ReleaseUs = 200000;

// How long an opening that found a spare FIFO's name before it went has to
// complete: a path's lookup and an inode's opening take a few, a process
// that the system preempted between them a few thousand.
constexpr int64_t NameGraceUs = 20000;

// How long a reader may stay while it takes nothing once the next opening
// has come: a process forked in the instant before its close holds the
// read end until it runs the program it was forked for, and a reader that
// stops to read the next opening never leaves.
constexpr int64_t ReopenGraceUs = 300000;

#endif

// What the kernel the tests run on does, one row for each behaviour in
// kernel.hpp: a row says what it found, so that a run on another kernel
// shows the difference, and fails where vell has no other way.  The rows
// and the manual's CAVEATS name every behaviour of the list.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/kcmp.h>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "kernel.hpp"
#include "rules.hpp"
#include "watch.hpp"

namespace
{

using vt::TempDir;

// A descriptor closed at the end of its scope.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f)
    {
    }
    ~Fd()
    {
        // A failed open() can be wrapped as it is, since its -1 is skipped. Copying is forbidden
        // below because two owners would close the same number twice.
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Reads errno when called, so it has to follow the failing call before anything else can change
// errno.
std::string errText(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

// Runs f in a child, and waits for it.
void inChild(const std::function<void()> &f)
{
    // What f changes in memory stays in the child; rows that need a result send it back through a
    // pipe. The child leaves by _exit(), so that buffered output copied by the fork isn't written
    // a second time.
    pid_t pid = fork();
    if (pid == 0) {
        f();
        _exit(0);
    }
    ASSERT_NE(pid, -1);
    // The child has ended when this returns, so the events of its openings and closes are already
    // queued. A failed ASSERT leaves only this function; the row that called it goes on.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

// A child that opens path for reading (without waiting) times times.
void openIn(const std::string &path, int times)
{
    inChild([&] {
        for (int i = 0; i < times; i++) {
            // With O_NONBLOCK, opening a FIFO for reading succeeds at once, writer or not.
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd != -1)
                close(fd);
        }
    });
}

// The fanotify events read from fan after something happened: each
// parsed by its own length.
std::vector<FanEvent> readEvents(int fan, std::string *lengths)
{
    char buf[4096];
    std::vector<FanEvent> out;
    // One read, which must find the events queued already: with a non-blocking group an empty
    // queue gives -1, taken below as a length of 0 and so as no events.
    ssize_t n = read(fan, buf, sizeof buf);
    int at = 0;
    FanEvent e;
    const int len = n > 0 ? static_cast<int>(n) : 0;
    while (at < len) {
        int from = at;
        // parseFanEvent moves at on, and the distance moved is noted as that event's length: from
        // 0 to 24 adds "24 ". A result other than 1 ends the parsing, keeping what came before.
        if (parseFanEvent(buf, len, &at, getpid(), &e) != 1)
            break;
        *lengths += std::to_string(at - from) + " ";
        out.push_back(e);
    }
    return out;
}

// A fanotify group as vell makes it, with a FIFO of dir marked.
struct Group {
    int fan = -1;
    std::string fifo;
    Group(const TempDir &dir)
    {
        fifo = vt::makeFifo(dir, "marked");
        fan = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_NONBLOCK,
                            O_RDONLY);
        // A refused mark leaves the object as a refused group does, with fan -1, so each row has
        // one thing to test. The rows then report the refusal and don't fail.
        if (fan != -1 &&
            fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, fifo.c_str()) == -1) {
            close(fan);
            fan = -1;
        }
    }
    ~Group()
    {
        if (fan != -1)
            close(fan);
    }
    Group(const Group &) = delete;
    Group &operator=(const Group &) = delete;
};

using Probe = std::function<std::string(const TempDir &)>;

std::string fanotifyLength(const TempDir &dir)
{
    Group g(dir);
    if (g.fan == -1)
        return errText("no group") + " (vell says so)";
    // O_RDWR opens a FIFO without waiting for another end. This process does the opening, so the
    // event carries the pid that readEvents() passes as its own.
    Fd own(open(g.fifo.c_str(), O_RDWR | O_NONBLOCK));
    // Asked before the events are read, since the read empties the queue. It stays -1 in the
    // report if the ioctl fails.
    int queued = -1;
    (void)ioctl(g.fan, FIONREAD, &queued);
    std::string lengths;
    std::vector<FanEvent> ev = readEvents(g.fan, &lengths);
    EXPECT_EQ(ev.size(), 1u) << "vell's own opening is one event";
    EXPECT_TRUE(!ev.empty() && ev[0].own) << "told as vell's own";
    return "event_len " + lengths + "(FIONREAD " + std::to_string(queued) + ")";
}

std::string fanotifyPid(const TempDir &dir)
{
    Group g(dir);
    if (g.fan == -1)
        return errText("no group");
    // Opened in a child, so that the event comes from another process. Its pid is reported, not
    // checked: a listener without privileges is told 0.
    openIn(g.fifo, 1);
    std::string lengths;
    std::vector<FanEvent> ev = readEvents(g.fan, &lengths);
    EXPECT_EQ(ev.size(), 1u);
    return ev.empty() ? "no event" : "another's pid " + std::to_string(ev[0].pid);
}

std::string fanotifyMerge(const TempDir &dir)
{
    Group g(dir);
    if (g.fan == -1)
        return errText("no group");
    // Three openings by two processes, one after the other. Three events mean that none were
    // merged, two that the first child's pair became one; a single event would hide a process, and
    // fails.
    openIn(g.fifo, 2);
    openIn(g.fifo, 1);
    std::string lengths;
    size_t n = readEvents(g.fan, &lengths).size();
    EXPECT_GE(n, 2u) << "two processes' events are never merged";
    return std::to_string(n) + " events for a process that opened twice and another";
}

std::string fanotifyUnprivileged(const TempDir &)
{
    if (geteuid() != 0)
        return "run as a user: the other rows are its answer";
    int rw[2];
    EXPECT_EQ(pipe(rw), 0);
    // Privileges are dropped in a child because the test process couldn't get them back. The
    // child's errno, or 0, comes back through the pipe; an int fits in it, so the write doesn't
    // wait for the read that follows.
    inChild([&] {
        int err = 0;
        // The group goes first: after setuid() the process may no longer change it.
        if (setgid(65534) == -1 || setuid(65534) == -1)
            err = errno;
        int fan = err ? -1
                      : fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_NONBLOCK,
                                      O_RDONLY);
        if (fan == -1 && err == 0)
            err = errno;
        (void)!write(rw[1], &err, sizeof err);
    });
    // Remains -1 if nothing arrives, so that a child that failed to report isn't taken for a
    // success.
    int err = -1;
    (void)!read(rw[0], &err, sizeof err);
    close(rw[0]);
    close(rw[1]);
    return err == 0 ? "a group for nobody"
                    : std::string("none for nobody: ") + strerror(err);
}

std::string fileHandle(const TempDir &dir)
{
    std::string fifo = vt::makeFifo(dir, "handled");
    std::string out;
    for (int flags : {0, 0x200 /* AT_HANDLE_FID */}) {
        // struct file_handle ends in an array of variable length, so room for 128 bytes is kept
        // behind it, aligned as the struct needs.
        alignas(struct file_handle) unsigned char store[sizeof(struct file_handle) + 128];
        auto *h = reinterpret_cast<struct file_handle *>(store);
        int mount;
        // Set anew for each pass: it goes in as the room there is and comes back as the size of
        // the handle.
        h->handle_bytes = 128;
        int r = name_to_handle_at(AT_FDCWD, fifo.c_str(), h, &mount, flags);
        out += flags ? "; AT_HANDLE_FID " : "export handle ";
        out += r == 0 ? std::to_string(h->handle_bytes) + " bytes" : strerror(errno);
    }
    return out;
}

std::string inotifyMerge(const TempDir &dir)
{
    std::string fifo = vt::makeFifo(dir, "watched");
    Fd ino(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    EXPECT_NE(inotify_add_watch(ino.fd, fifo.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), -1);
    inChild([&] {
        // Both are open before either is closed, so the unmerged order is OOCC. Equal events next
        // to each other in the queue may be merged into one, which gives OC; any other order fails
        // the row.
        int a = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        int b = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        close(a);
        close(b);
    });
    char buf[4096] __attribute__((aligned(8)));
    ssize_t n = read(ino.fd, buf, sizeof buf);
    std::string order;
    for (ssize_t at = 0; at < n;) {
        struct inotify_event e;
        memcpy(&e, buf + at, sizeof e);
        order += e.mask & IN_OPEN ? "O" : "C";
        // An event is followed by e.len bytes of name, so the step has to include them. If the
        // read failed, the loop doesn't run and the empty order fails the check.
        at += static_cast<ssize_t>(sizeof e + e.len);
    }
    EXPECT_TRUE(order == "OC" || order == "OOCC") << order;
    return "two openings and two closes in a row told as " + order;
}

std::string inotifyProc(const TempDir &dir)
{
    std::string fifo = vt::makeFifo(dir, "named");
    // O_PATH gives a descriptor for the FIFO without opening it as a pipe, so no other end is
    // needed. The /proc link then leads to that very file, whatever its name.
    Fd node(open(fifo.c_str(), O_PATH | O_CLOEXEC));
    Fd ino(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    std::string self = "/proc/self/fd/" + std::to_string(node.fd);
    int wd = inotify_add_watch(ino.fd, self.c_str(), IN_OPEN);
    return wd != -1 ? "watched through " + self : errText("no watch through /proc");
}

std::string readerWokenLate(const TempDir &dir)
{
    std::string fifo = vt::makeFifo(dir, "late");
    // May block, unlike in the other watches, because each read below follows a poll() that found
    // something.
    Fd ino(inotify_init1(IN_CLOEXEC));
    EXPECT_NE(inotify_add_watch(ino.fd, fifo.c_str(), IN_OPEN), -1);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(fifo.c_str(), O_RDONLY); // waits for a writer
        _exit(fd == -1);
    }
    // Gives the child time to reach its open(). Only when it waits there does the non-blocking
    // opening for writing find a reader; otherwise that fails with ENXIO.
    vt::FifoReader::pause(50);
    Fd w(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    auto start = std::chrono::steady_clock::now();
    struct pollfd p = {ino.fd, POLLIN, 0};
    int events = 0;
    // Two openings are awaited, the writer's and then the reader's, in one read or two. Dividing
    // by the size of the struct counts them, as events of a watched file, unlike those of a
    // directory, carry no name.
    for (int i = 0; i < 2 && poll(&p, 1, 2000) == 1; i++) {
        char buf[512];
        ssize_t n = read(ino.fd, buf, sizeof buf);
        events += n > 0 ? static_cast<int>(n / sizeof(struct inotify_event)) : 0;
        p.events = POLLIN;
        if (events >= 2 || poll(&p, 1, 50) != 1)
            break;
    }
    long us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    waitpid(pid, nullptr, 0);
    return "the waiting reader's opening told " + std::to_string(us) +
           " us after the writer's, here on an idle processor";
}

// A reader's close, told, and a writer's opening at once: the opening may
// still find the reader, which the pipe then shows gone (POLLERR).
std::string closeBeforeRelease(const TempDir &dir)
{
    std::string fifo = vt::makeFifo(dir, "released");
    Fd ino(inotify_init1(IN_CLOEXEC));
    EXPECT_NE(inotify_add_watch(ino.fd, fifo.c_str(), IN_CLOSE_NOWRITE), -1);
    int found = 0, gone = 0;
    for (int i = 0; i < 50; i++) {
        int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        // Closed in a thread of its own, so that this one can be woken by the event while the
        // close is still going on.
        std::thread closer([r] { close(r); });
        char buf[256];
        (void)!read(ino.fd, buf, sizeof buf); // the close, told
        // Succeeds only while the pipe still counts the reader; otherwise it gives ENXIO, and the
        // pass is left out of found.
        int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        closer.join();
        if (w == -1)
            continue;
        found++;
        // join() has returned, so the close is complete and the reader must be gone. POLLERR is
        // reported without being asked for, hence no events. With no openings found, 0 equals 0
        // and the row passes.
        struct pollfd p = {w, 0, 0};
        gone += poll(&p, 1, 1000) == 1 && (p.revents & POLLERR);
        close(w);
    }
    EXPECT_EQ(gone, found) << "a reader found after its close is gone at once";
    return std::to_string(found) + " of 50 writers' openings found a reader told closing";
}

std::string writerOpen(const TempDir &dir)
{
    std::string fifo = vt::makeFifo(dir, "writer");
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENXIO) << "no reader: ENXIO";
    {
        // The reader has to come first for the writer's opening to succeed. The block closes both,
        // so that the part below starts with a FIFO nobody holds.
        Fd r(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        Fd w(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        EXPECT_NE(w.fd, -1) << "a reader there: the opening succeeds";
    }
    // A reader waiting in its opening (measured, not documented): the
    // writer's opening is tried until it succeeds, and completes the
    // reader's.
    pid_t pid = fork();
    if (pid == 0) {
        // Ends the child by SIGALRM if no writer comes, so that it can't wait for ever.
        alarm(10);
        _exit(open(fifo.c_str(), O_RDONLY) == -1 ? 1 : 0); // waits for a writer
    }
    int w = -1;
    // The child may not have reached its open() yet, so ENXIO is expected at first; up to 1000
    // tries, 5 ms apart, give it about 5 s.
    for (int i = 0; i < 1000 && w == -1; i++) {
        w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w == -1)
            vt::FifoReader::pause(5);
    }
    bool timedOut = false;
    // w stays open until the reader has been reaped, so closing it plays no part in how the
    // reader's opening ends.
    int status = vt::reap(pid, 10000, &timedOut);
    if (w != -1)
        close(w);
    EXPECT_NE(w, -1) << "a reader waiting in its opening: the opening succeeds";
    EXPECT_EQ(status, 0) << "and completes the reader's";
    return "ENXIO without a reader, an opening with one there or waiting";
}

std::string inotifyInstance(const TempDir &)
{
    Fd ino(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    return ino.fd != -1 ? "an instance had" : errText("no instance");
}

std::string pipeOfFifo(const TempDir &dir)
{
    std::string fifo = vt::makeFifo(dir, "kept");
    int r1 = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    Fd w(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    EXPECT_EQ(write(w.fd, "abc", 3), 3);
    // The writer opened while r1 was there, and its descriptor now keeps the pipe alive alone.
    // Were it closed too, the bytes would go with the last descriptor, and r2 would find none.
    close(r1);
    Fd r2(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    char buf[8] = {};
    EXPECT_EQ(read(r2.fd, buf, sizeof buf), 3)
        << "a reader that comes back finds the bytes";
    return "bytes stay in the pipe while its writer holds it";
}

std::string unreadBytes(const TempDir &)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    Fd r(p[0]), w(p[1]);
    EXPECT_EQ(write(w.fd, "12345", 5), 5);
    int n = -1;
    EXPECT_EQ(ioctl(w.fd, FIONREAD, &n), 0);
    EXPECT_EQ(n, 5);
    return "FIONREAD " + std::to_string(n) + " on the write end";
}

std::string pipeSize(const TempDir &)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    Fd r(p[0]), w(p[1]);
    int size = fcntl(w.fd, F_GETPIPE_SZ);
    // Asks for 1 MiB. On success fcntl() returns the capacity really set, which may be larger than
    // asked for; a refusal, as over the limit for users, is reported and doesn't fail the row.
    int grown = fcntl(w.fd, F_SETPIPE_SZ, 1 << 20);
    return "new pipes " + std::to_string(size) + " bytes; grown to " +
           (grown == -1 ? errText("none") : std::to_string(grown));
}

std::string noReader(const TempDir &)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    close(p[0]);
    Fd w(p[1]);
    // No events are asked for, as POLLERR is always reported, and the timeout of 0 means that it
    // must be there already.
    struct pollfd pfd = {w.fd, 0, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 1);
    EXPECT_TRUE(pfd.revents & POLLERR);
    return "POLLERR once the reader closed";
}

// In a child, so that its handler and timer touch nothing of the test's:
// a write that waits on a full pipe, ended by a handler without
// SA_RESTART, which makes the pipe non-blocking for the next write.
int FreedPipe = -1;

void freePipe(int)
{
    // fcntl() is among the functions a signal handler may call. The other flags are kept, and
    // O_NONBLOCK is added to them.
    int flags = fcntl(FreedPipe, F_GETFL);
    if (flags != -1)
        (void)fcntl(FreedPipe, F_SETFL, flags | O_NONBLOCK);
}

std::string writeEndedBySignal(const TempDir &)
{
    pid_t pid = fork();
    if (pid == 0) {
        int p[2];
        if (pipe2(p, O_NONBLOCK) == -1)
            _exit(10);
        static char page[4096];
        // Writes without blocking until the pipe is full. EAGAIN is the only accepted end; the
        // flag is then taken off, so that the next write has to wait.
        while (write(p[1], page, sizeof page) > 0)
            continue;
        if (errno != EAGAIN || fcntl(p[1], F_SETFL, 0) == -1)
            _exit(10);
        FreedPipe = p[1];
        struct sigaction sa = {};
        sa.sa_handler = freePipe;
        if (sigaction(SIGALRM, &sa, nullptr) == -1)
            _exit(10);
        // A child that gets no processor until the timer has fired finds the
        // pipe non-blocking already (EAGAIN: the handler ran, its one shot
        // spent): it tries again, given longer.
        for (long us = 50000; us <= 1600000; us *= 2) {
            // Split into seconds and microseconds because tv_usec must stay below 1000000: 1600000
            // us become 1 s and 600000 us. The delays double from 50 ms to 1.6 s, six tries of
            // 3.15 s in all, well within the 10 s given to reap().
            struct itimerval once = {{0, 0}, {us / 1000000, us % 1000000}};
            // The handler of an earlier try may have left O_NONBLOCK set, so each try makes the
            // pipe blocking again before it starts its timer.
            if (fcntl(p[1], F_SETFL, 0) == -1 ||
                setitimer(ITIMER_REAL, &once, nullptr) == -1)
                _exit(10);
            ssize_t n = write(p[1], page, sizeof page);
            if (n == -1 && errno == EINTR)
                _exit(write(p[1], page, sizeof page) == -1 && errno == EAGAIN ? 0 : 12);
            if (n != -1 || errno != EAGAIN)
                _exit(11);
        }
        _exit(13);
    }
    bool timedOut = false;
    // Exit status 10 means that the set-up failed. A write that no signal ends is stopped by the
    // kill in reap(), which gives 137 and sets timedOut.
    int status = vt::reap(pid, 10000, &timedOut);
    EXPECT_FALSE(timedOut) << "the write outwaited the signal";
    EXPECT_EQ(status, 0) << "11: no EINTR; 12: the next write waited or went in; 13: the "
                            "timer came before every write";
    return status == 0 ? "EINTR, then EAGAIN once the handler set O_NONBLOCK"
                       : "failed: " + std::to_string(status);
}

std::string kcmpRow(const TempDir &)
{
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = dup(a);
    // Made through syscall() as the C library has no wrapper for it. 0 means that both descriptors
    // share one open file description, which dup() gives; a refusal is only reported.
    long same = syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, a, b);
    std::string out = same == 0 ? "a duplicate is one opening" : errText("kcmp");
    close(a);
    close(b);
    return out;
}

std::string procDescriptors(const TempDir &)
{
    // The list is kept per thread, and the number of the main thread is the pid.
    std::string children = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    struct stat st;
    bool fd = stat("/proc/self/fd", &st) == 0;
    bool ch = stat(children.c_str(), &st) == 0;
    return std::string(fd ? "descriptors" : "no descriptors") + ", " +
           (ch ? "children" : "no children") + " in /proc";
}

std::string subreaper(const TempDir &)
{
    int got = -1;
    int rw[2];
    EXPECT_EQ(pipe(rw), 0);
    // Set in a child because both settings would otherwise stay with the test process. && makes r
    // 1 only when both were accepted, and got keeps its -1 if no answer comes.
    inChild([&] {
        int r = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 &&
                prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
        (void)!write(rw[1], &r, sizeof r);
    });
    (void)!read(rw[0], &got, sizeof got);
    close(rw[0]);
    close(rw[1]);
    EXPECT_EQ(got, 1);
    return got == 1 ? "both" : "refused";
}

std::string spliceRow(const TempDir &dir)
{
    Fd in(vt::openRead(vt::writeFile(dir, "spliced", vt::pattern(8192))));
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    Fd r(p[0]), w(p[1]);
    // The pipe is new and empty, and SPLICE_F_NONBLOCK keeps the call from waiting on it. The
    // number moved is reported, not checked against 8192.
    ssize_t n =
        splice(in.fd, nullptr, w.fd, nullptr, 8192, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    return n == -1 ? errText("no splice") : "moved " + std::to_string(n) + " bytes";
}

// The keys must equal the names in KernelBehaviours letter by letter. A name listed there without
// a row here fails the test; a row whose name isn't listed is just never run. The map is built at
// the first call and then shared.
const std::map<std::string, Probe> &probes()
{
    static const std::map<std::string, Probe> all = {
        {"fanotify event length", fanotifyLength},
        {"fanotify pid", fanotifyPid},
        {"fanotify merge", fanotifyMerge},
        {"fanotify unprivileged", fanotifyUnprivileged},
        {"file handle", fileHandle},
        {"inotify order and merge", inotifyMerge},
        {"inotify instance", inotifyInstance},
        {"inotify through /proc", inotifyProc},
        {"reader woken late", readerWokenLate},
        {"close told before release", closeBeforeRelease},
        {"writer open without waiting", writerOpen},
        {"pipe of a FIFO", pipeOfFifo},
        {"pipe unread bytes", unreadBytes},
        {"pipe size", pipeSize},
        {"no reader", noReader},
        {"write ended by a signal", writeEndedBySignal},
        {"kcmp", kcmpRow},
        {"proc descriptors", procDescriptors},
        {"subreaper and death signal", subreaper},
        {"splice to a pipe", spliceRow},
    };
    return all;
}

} // namespace

// One row each: what this kernel does, said; where vell has no other way,
// checked.
TEST(Kernel, WhatThisKernelDoes)
{
    for (const KernelBehaviour &k : KernelBehaviours) {
        SCOPED_TRACE(k.name);
        // Made anew for each row and removed after it, so no row finds the files of another.
        TempDir dir;
        auto p = probes().find(k.name);
        // Ends the whole test, not just this pass, so the behaviours after a missing row aren't
        // probed.
        ASSERT_NE(p, probes().end()) << "no row for " << k.name;
        std::string said = p->second(dir);
        std::cerr << k.name << " (" << k.where << "): " << said << "\n";
        RecordProperty(k.name, said);
    }
}

// The manual's CAVEATS names every behaviour the list has.
TEST(Kernel, TheManualNamesEveryBehaviour)
{
    std::string man = vt::slurp(std::string(VELL_SOURCE_DIR) + "/man/vell.1");
    // Cut at the heading, so that a name found only in an earlier section doesn't count. Without
    // the heading find() gives npos, and substr() throws, which fails the test.
    std::string caveats = man.substr(man.find(".Sh CAVEATS"));
    for (const KernelBehaviour &k : KernelBehaviours)
        EXPECT_NE(caveats.find(k.name), std::string::npos) << k.name;
}

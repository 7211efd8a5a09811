#include "fifoform.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "io.hpp"
#include "kernel.hpp"
#include "openings.hpp"
#include "serving.hpp"
#include "signals.hpp"
#include "temps.hpp"
#include "texts.hpp"
#include "usage.hpp"

// ---- Before the first opening.

// The recording of -f: made, and found writable, before any consumer is
// connected.
static void startRecording(Run *r)
{
    if (tempPath(TempRecording, tmpDir(), "vellXXXXXX") == -1)
        fatal(1, "%s", Fixed::NoTmpName);
    if (createKeepableRecording(&r->rec, tmpDir()) == -1 ||
        tryRecording(&r->rec, r->o.blockSize) == -1)
        fatal(1, "%s", Fixed::NoTmpFile);
    r->rec.limit = recordingLimit(&r->o);
}

// The operand cannot be given a twin: it stays as it is, and only the
// watch can tell a reader that joins the pipe being written; without one,
// the replay is refused.
static void leavePath(Run *r)
{
    printErrorf(0, "Can't give the reopening a FIFO of its own: %s", r->place.why);
    if (!haveWatch(&r->watcher))
        errorExit(1);
    r->leftPath = 1;
}

// The operand, where it names something, must be a FIFO; the watch is
// made; with -f, whether the path can be given a twin for the reopening
// is tried, and where not, and nothing watches, the replay is refused
// before any consumer is connected.  A path that names nothing yet is for
// the opening to report.
static void checkOperand(Run *r)
{
    struct stat st;
    const char *path = r->o.fifo;

    if (stat(path, &st) == 0 && !S_ISFIFO(st.st_mode))
        fatal(0, "%s", Fixed::NotAPipe);
    (void)prepareWatch(&r->watcher);
    if (r->o.replay && stat(path, &st) == 0 && canReplace(path, &r->place) == -1)
        leavePath(r);
}

// ---- The first opening.

// How many readers of the operand may read at once, as far as the watch
// tells when vell's own opening completes: readers that waited in theirs
// complete them as they are woken by it, and are told a moment later, once
// they have had a processor.  One is waited for, then a moment for others
// woken with it.  -1 where the openers are not told apart.
static int othersOpened(Watcher *w, Pipe *given)
{
    int64_t first = nowUs() + FirstReaderUs;
    int others;

    while ((others = readersOf(w, given)) < 1 && others != -1 && nowUs() < first)
        (void)pauseUpTo(nullptr, 0, 100, first);
    if (others < 1)
        return others;
    (void)pauseUpTo(nullptr, 0, MoreReadersUs, -1);
    return readersOf(w, given);
}

// Two readers were there when vell's opening completed.  Nothing has been
// written: one that closes now read nothing, as a probe that opens and
// closes does, and the stream is whole for the other.  They are given a
// moment to close; the story then judges.
static void awaitEarlyCloses(Watcher *w, Pipe *p)
{
    struct pollfd fd = {changesFd(w), POLLIN, 0};
    int64_t until = nowUs() + CloseWaitUs;

    while (readersOf(w, p) >= 2 && nowUs() < until)
        (void)pauseUpTo(&fd, 1, 1000000, until);
}

// The opening that failed: its line, and for a path that names nothing,
// how to make it or what was likely meant.
[[noreturn]] static void cannotOpen(const char *path, int err)
{
    printErrorf(1, Fixed::CantOpen, 1, path);
    if (err == ENOENT && strstr(path, "{}") != nullptr)
        fatal(0, "To run a command on a private FIFO: vell -- command ... {}");
    if (err == ENOENT && onPath(path))
        hintCommandForm(path);
    if (err == ENOENT)
        fatal(0, "Create it with mkfifo %s%s", path[0] == '-' ? "-- " : "", path);
    errorExit(1);
}

// The first opening: the operand, watched before vell opens it, so that
// readers that wait in their own openings are counted too, and opened
// within -t.  Two readers there at once fail the step.
static void openFirst(Run *r, Step s)
{
    struct stat st, id;
    const char *path = r->o.fifo;
    Watcher *w = &r->watcher;
    Pipe *p = &r->given;

    p->opening = 1;
    // A path that is no FIFO is for the opening to report.
    int watched =
        stat(path, &st) == 0 && S_ISFIFO(st.st_mode) && watchPipe(w, p, path, 0, 0) == 0;
    int fd = openWatched(w, path, p, secondsFromNow(r->o.openWait));
    if (fd == -1 && errno == ETIMEDOUT)
        fatal(0, "%s", Fixed::Timeout);
    if (fd == -1)
        cannotOpen(path, errno);
    checkFifo(fd, nullptr, &id);
    p->fd = fd;
    // The path may have named another FIFO when it was watched.
    // Watched from before vell's own opening, it has that opening told.
    if (watched && (fstat(p->watch.node, &st) == -1 || !sameFile(&st, &id))) {
        unwatchPipe(w, p);
        (void)watchPipe(w, p, path, 0, 0);
    } else if (watched) {
        checkOwnOpening(w, p);
    }
    r->pipe = p;
    r->opening = 1;
    // Where the openers cannot be told apart, two readers at once are not
    // seen: the run says so.
    if (p->watch.on)
        (void)tellGaps(w, GapNoOpeners | GapNoHandle | GapNoMark | GapNoFid,
                       GapNoOpeners | GapNoHandle | GapNoMark | GapNoFid);
    if (p->watch.marks.fanned && othersOpened(w, p) >= 2) {
        awaitEarlyCloses(w, p);
        failOnVerdict(1, verdictOf(w, p, 0), s, 0);
    }
}

// ---- The twins.

// Each made beside the FIFO given, with its owner, mode and extended
// attributes, and put in its place; when the name goes, a twin of it that
// nothing holds takes it, so that a later opening meets a FIFO that
// nothing writes.
static int makeTwinOf(Spare *n, int orig)
{
    return makeTwin(n->place, orig, n->tmp, sizeof n->tmp, &n->id);
}

static int giveTwin(Spare *n)
{
    if (putTwin(n->place, n->tmp) == -1)
        return -1;
    n->place->orig = n->id; // the twin is the operand's FIFO now
    return 0;
}

static void replaceTwin(Watcher *w, Spare *n);

static const SpareWays TwinFifo = {makeTwinOf, giveTwin, replaceTwin};

static void replaceTwin(Watcher *w, Spare *n)
{
    Spare twin;

    if (makeSpare(w, &twin, &TwinFifo, n->place, n->hold, n->pipe.opening + 1, 0) == 0)
        (void)giveName(&twin);
}

// Where the twins are made: beside the FIFO that the first opening has
// open, whatever the path's links; where it cannot be found, the path
// stays as it is.
static void findTwinsPlace(Run *r)
{
    if (!r->leftPath && findEntry(r->name, r->pipe->fd, &r->place) == -1)
        leavePath(r);
}

// The twin that opening which reaches takes the operand's name: held and
// watched for the second opening, or left free for a third, which meets a
// FIFO that nothing writes.  Where the path stays as it is, none is made.
static void nameTwin(Run *r, int which)
{
    Spare *t = &r->spares[which & 1];

    r->next = nullptr;
    if (r->leftPath)
        return;
    if (makeSpare(&r->watcher, t, &TwinFifo, &r->place, r->pipe->fd, which, which == 2) ==
        -1) {
        leavePath(r);
        return;
    }
    if (giveName(t) == -1) {
        dropSpare(&r->watcher, t);
        leavePath(r);
        return;
    }
    if (which == 2)
        r->next = t;
    else
        dropSpare(&r->watcher, t);
}

// ---- The end of a pass.

// A time-out while the recording still had an opening to serve leaves it
// in TMPDIR, named there only now: until then nothing of it is left,
// whatever ends vell.
static void keepForReplay(Run *r)
{
    if (keepRecording(&r->rec, tmpDir()) == -1)
        printError(1, "Can't keep tmpfile");
}

// The opening being fed, as the passes take it: no consumer's openings
// are counted at its close, and the FIFO keeps its name where no twin
// takes it.
static Opening fed(Run *r)
{
    Opening op = openingOf(r->opening, r->pipe, &r->watcher, r->next, r->name);

    op.nameStays = r->leftPath;
    return op;
}

// A pass of standard input to the opening being fed.
static PassEnd passInput(Run *r, Recording *rec, int closeServed, Feed *f)
{
    Opening op = fed(r);
    PassKit k = {&r->o, r->buf, &r->counts};

    *f = inputPass(&op, &k, rec, closeServed);
    return feed(f);
}

// The input has ended with the reader there: it is waited for, within
// -t, to take every byte, or close.  A reader that closes with bytes
// unread did not get the stream, but where unreadOk says this is the
// close -f expects.  Returns how it ended; *left is what it left unread.
static ReaderEnd awaitReader(Run *r, Step s, int unreadOk, int64_t *left = nullptr)
{
    int64_t unread = 0;
    Opening op = fed(r);
    ReaderEnd end = awaitTaken(&r->watcher, r->pipe, op.next, op.nextPath,
                               secondsFromNow(r->o.openWait), &unread);

    if (end == OpenedNext) {
        reportReopening(r->opening);
        stepFailed(r->opening, s, r->firstSent, 0);
    }
    if (end == NotKnown) {
        printErrorf(1, "Can't tell what the reader of pipe(%d) has taken", r->opening);
        noteCause(errno, "what the reader took could not be read");
        stepFailed(r->opening, s, r->firstSent, 0);
    }
    if (end == NotInTime) {
        if (r->o.replay && r->opening == 1)
            keepForReplay(r); // as a wait for the second opening leaves it
        fatal(0, "%s", Fixed::Timeout);
    }
    if (end == LeftUnread && !unreadOk) {
        errno = EPIPE;
        printError(1, Fixed::CantWrite);
        noteCause(EPIPE, "the reader closed before it had all of the stream");
        stepFailed(r->opening, s, r->firstSent, 1);
    }
    if (left != nullptr)
        *left = unread;
    return end;
}

// The pipe is let go of, its reader given its end of file, and its story
// judged.
static void letGo(Run *r, Step s)
{
    failOnVerdict(r->opening, letGoPipe(&r->watcher, r->pipe, 0, r->leftPath), s,
                  r->firstSent);
}

// The end of -f's first pass where the path stays as it is: the second
// opening must not meet this pipe, so its reader's close is awaited first.
static void letGoBeforeReopening(Run *r, Step s)
{
    Pipe *p = r->pipe;

    if (awaitReaderClose(&r->watcher, p, secondsFromNow(r->o.openWait)) == 0)
        fatal(0, "%s", Fixed::Timeout);
    Verdict v = verdictOf(&r->watcher, p, 0);
    unwatchPipe(&r->watcher, p);
    failOnVerdict(r->opening, v, s, r->firstSent);
}

// Whether a reader that took every byte came after a reader's close
// before any was taken: that close was not the stream's end, and a reader
// came back (or another came) and read it all.  A close is a reader's
// alone: vell's own ends write.
static int cameBack(Run *r)
{
    takeChanges(&r->watcher);
    return r->pipe->story.closesEarly > 0 && readerGone(r->pipe->fd) == 0;
}

// ---- The second opening.

// Waits, within -w or else -t, for the second opening: on the twin, or
// where the path stays as it is, in vell's own opening of it.  Returns
// whether it came; the pipe being fed is then its.
static int awaitSecond(Run *r)
{
    int seconds = r->o.reopenWait ? r->o.reopenWait : r->o.openWait;
    int64_t deadline = secondsFromNow(seconds);
    Watcher *w = &r->watcher;
    struct stat id;

    if (r->leftPath) {
        int fd = openFifo(r->name, deadline, -1);
        if (fd == -1 && errno == ETIMEDOUT)
            return 0;
        if (fd == -1)
            fatal(1, Fixed::CantOpen, 2, r->name);
        checkFifo(fd, nullptr, &id);
        Spare *n = &r->spares[0];
        *n = Spare{};
        n->pipe.fd = fd;
        n->pipe.opening = 2;
        r->pipe = &n->pipe;
        (void)watchPipe(w, r->pipe, nullptr, 0, 0);
        lookForFirstPipe(r->pipe);
        Verdict v = judgeStory(&r->pipe->story, 0);
        if (v != Whole) {
            reportVerdict(1, v);
            fatal(0, Fixed::FirstFailed, 1);
        }
        // Unmarked, the first pipe cannot be told from a new one: a reader
        // that came back to it at once would get a cut stream.
        if (r->given.unmarked) {
            printError(0, "Can't tell the reopening from the first pipe: it could not be "
                          "marked (the user's share of pipe pages is spent)");
            noteCause(0, "the first pipe could not be marked");
            errorExit(1);
        }
        return 1;
    }
    Spare *n = r->next;
    if (n == nullptr)
        return 0;
    r->next = nullptr;
    OpeningWait got = awaitOpening(w, n, r->name, deadline, -1);
    if (got == WaitFailed && errno == ENOENT)
        fatal(0, "%s", Fixed::NotAPipe); // the path names vell's FIFO no more
    if (got == WaitFailed)
        fatal(1, Fixed::CantOpen, 2, r->name);
    // An opening that comes as the wait runs out is served: the name goes
    // first, and one that had found it completes.
    if (got == OpeningLate && !unnameSpare(w, n, r->name, 1)) {
        dropSpare(w, n);
        return 0;
    }
    takeOpening(n);
    r->pipe = &n->pipe;
    return 1;
}

// No second opening came in time.
static int noSecondOpening(Run *r)
{
    if (r->o.reopenWait == 0) {
        keepForReplay(r);
        fatal(0, "%s", Fixed::Timeout);
    }
    printMsgf("No second opening within %d s; the first received %s%lld bytes%s",
              r->o.reopenWait, r->missed ? "" : "all ",
              static_cast<long long>(r->firstSent), r->missed ? " before its close" : "");
    return r->missed ? 1 : 0;
}

// ---- The passes.

// The only pass, without -f: the input to the one opening.
static int singlePass(Run *r)
{
    Feed f;
    PassEnd e = passInput(r, nullptr, 0, &f);

    r->firstSent = f.sent;
    if (e != PassDone)
        passFailed(r->opening, &r->rec, e, InputOnce, f.sent);
    (void)awaitReader(r, InputOnce, 0);
    letGo(r, InputOnce);
    printMsgf(Fixed::Written, static_cast<long long>(f.sent));
    return 0;
}

// -f's first pass, recorded: the reader's close is the one expected.
// Returns 1 when the run is over (the input ended and nothing is left to
// replay), with its lines written.
static int firstPass(Run *r)
{
    Feed f;
    PassEnd e = passInput(r, &r->rec, 1, &f);

    r->firstSent = f.sent;
    if (e == PassClosed) {
        tellCount(Fixed::ExpectedClose, 1, f.sent);
        printMsgf(Fixed::Recorded, static_cast<long long>(f.sent));
        failOnVerdict(1, r->pipe->verdict, InputRecorded, f.sent);
        r->missed = f.missed;
        return 0;
    }
    if (e != PassDone)
        passFailed(1, &r->rec, e, InputRecorded, f.sent);
    if (!r->rec.stopped)
        printMsgf(Fixed::Recorded, static_cast<long long>(f.sent));
    int64_t unread = 0;
    ReaderEnd end = awaitReader(r, InputRecorded, 1, &unread);
    // What the reader took decides whether its reopening is served, as a
    // close during the pass decides: not whether the input happened to end
    // first.  A reader that closed with bytes unread once the recording had
    // stopped, at the limit or refused during the pass, is not served
    // either: it did not have the stream, and nothing can send it again.
    if (!r->rec.stopped && pastLimit(&r->rec, end == TookAll ? f.sent : f.sent - unread))
        stopRecording(&r->rec, 0);
    if (r->rec.stopped && end != TookAll)
        passFailed(1, &r->rec, PassCutOff, InputRecorded, f.sent);
    int came = end == TookAll && cameBack(r);
    if (end == TookAll && r->leftPath)
        letGoBeforeReopening(r, InputRecorded);
    else
        letGo(r, InputRecorded);
    // The reader closed before it took anything and came back to this pipe
    // before the twin had the name: that opening took the whole stream,
    // and is the reopening served.
    if (came) {
        printMsgf("p(1): the reopening came back to pipe(1) and received all %lld bytes",
                  static_cast<long long>(f.sent));
        return 1;
    }
    // Past the recording's limit nothing can be sent again: the first
    // opening had it all.
    if (r->rec.stopped) {
        printMsgf(Fixed::Written, static_cast<long long>(f.sent));
        return 1;
    }
    r->missed = end != TookAll;
    return 0;
}

// The second opening's rest of the input, unrecorded.
static void restPass(Run *r)
{
    Feed f;
    PassEnd e = passInput(r, nullptr, 0, &f);

    if (e != PassDone)
        passFailed(r->opening, &r->rec, e, InputRest, f.sent);
    (void)awaitReader(r, InputRest, 0);
    letGo(r, InputRest);
    tellCount(Fixed::Rest, 2, f.sent);
}

int fifoForm(Run *r)
{
    // Before any consumer is connected: -f's recording, made and tried;
    // the operand checked, and whether it can be given a twin.  Then the
    // first opening, within -t.
    r->name = r->o.fifo;
    if (r->o.replay)
        startRecording(r);
    checkOperand(r);
    openFirst(r, r->o.replay ? InputRecorded : InputOnce);
    if (r->o.replay)
        findTwinsPlace(r);
    r->buf = allocBuffer(&r->o);
    if (!r->o.replay)
        return singlePass(r);

    // -f: a twin takes the name for the second opening, and the first is
    // fed and recorded; then the second, within -w, is sent the recording
    // and the rest of the input, while a third meets a twin that nothing
    // writes.
    nameTwin(r, 2);
    if (firstPass(r))
        return 0;
    if (!awaitSecond(r))
        return noSecondOpening(r);
    r->opening = 2;
    nameTwin(r, 3);
    Opening op = fed(r);
    PassKit k = {&r->o, r->buf, &r->counts};
    (void)replay(&op, &k, &r->rec, RecordingSent, 0);
    discardRecording(&r->rec);
    restPass(r);
    return 0;
}

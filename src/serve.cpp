#include "serve.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "blocks.hpp"
#include "consumer.hpp"
#include "diagnostics.hpp"
#include "next.hpp"
#include "openings.hpp"
#include "recording.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"
#include "texts.hpp"
#include "usage.hpp"
#include "watch.hpp"

// The state of a run being served.
struct Run {
    const Options *o = nullptr;
    int command = 0;            // the command form
    int most = 1;               // the openings it serves: 1, 2, or as many as come
    int records = 0;            // it records what it sends (-f, the command form)
    char *buf = nullptr;        // the block loop's buffer
    Recording rec;              // what was sent, for a later opening
    Place place;                // where the next openings' FIFOs are made
    Next slots[2];              // the opening being fed and the FIFO for the next
    Next *next = nullptr;       // the FIFO the next opening reaches, named, or null
    Next *prepared = nullptr;   // the one after, made and not named yet, or null
    Pipe given;                 // the FIFO form's first opening: the operand itself
    Pipe *pipe = nullptr;       // the pipe being fed
    const char *name = nullptr; // the path the consumer opens
    int leftPath = 0;           // -f: the operand stays as it is, and no twin takes it
    int n = 0;                  // the opening being fed
    int64_t firstSent = 0;      // what the first opening accepted
    int64_t sent = 0;           // what the pass of the input sent the opening fed
    int missed = 0;             // it closed before it had everything
    int cameBack = 0;           // a reader closed before anything was taken, and
                                // one took every byte of the same pipe after it
    pid_t root = 0;             // where the consumer's processes are, or 0
};

// ---- Failures.

// The step a pass's failure names.
enum Step {
    SingleStep, // the FIFO form's only pass
    FirstStep,  // a recorded pass: -f's first, or any of the command form
    ReplayStep, // -f's replay to the second opening
    RestStep,   // -f's rest of the input to the second opening
};

static Step stepOf(const Run *r, int replaying)
{
    if (!r->records)
        return SingleStep;
    if (r->command || r->n == 1)
        return FirstStep;
    return replaying ? ReplayStep : RestStep;
}

// A pass failed, its cause written: the line of its step (with the
// system text of the failure where the step has one), and the run ends.
// With early, the reader closed before the end, and may open again.
[[noreturn]] static void stepFailed(const Run *r, Step s, int64_t sent, int early)
{
    switch (s) {
    case SingleStep:
        printError(0, Fixed::SingleFailed);
        printMsgf(Fixed::Written, static_cast<long long>(sent));
        // A reader that closed before the end may open again, as tar does
        // on a compressed archive, and would wait for ever.
        if (early)
            printMsg("A consumer that reads a part, closes and opens the FIFO again is "
                     "served by vell -f, or by vell -- command ... {}");
        errorExit(1);
    case FirstStep:
        fatal(0, Fixed::FirstFailed, r->n);
    case ReplayStep:
        fatal(1, Fixed::ReplayFailed, r->n);
    case RestStep:
        fatal(1, Fixed::RestFailed, r->n);
    }
    errorExit(1);
}

// A pipe's story told a cut or a share: the pass fails.
static void judge(const Run *r, Verdict v, Step s, int64_t sent)
{
    if (v == Whole)
        return;
    reportVerdict(r->n, v);
    errno = EPIPE;
    stepFailed(r, s, sent, v == Cut);
}

// The consumer opened the FIFO for the next opening and stopped reading
// this one: no stream can serve both at once.
static void reportReopening(const Run *r)
{
    printErrorf(0, "The reader opened the FIFO again before it closed pipe(%d)", r->n);
    noteCause(0, "the consumer opened the FIFO again before it closed it");
    errno = EPIPE;
}

// A pass ended otherwise than with the input or a served close.
[[noreturn]] static void passFailed(const Run *r, PassEnd e, Step s, int64_t sent)
{
    if (e == PassReopened)
        reportReopening(r);
    if (e == PassCutOff)
        reportRecordingStop(&r->rec);
    stepFailed(r, s, sent, e == PassWriteFailed && errno == EPIPE);
}

// ---- The FIFO for the next opening.

[[noreturn]] static void privateFifoFailed(const Run *r)
{
    fatal(1, "Can't make a private FIFO in %s",
          r->place.dir[0] ? r->place.dir : tmpDir());
}

// The operand cannot be given a twin: it stays as it is, and only the
// watch can tell a reader that joins the pipe being written; without one,
// the replay is refused.
static void leavePath(Run *r)
{
    printErrorf(0, "Can't give the reopening a FIFO of its own: %s", replaceFailure());
    if (!haveWatch())
        errorExit(1);
    r->leftPath = 1;
}

// Makes the FIFO that opening which reaches, not named yet: the command
// form's private FIFO, held, or -f's twin of the operand, held for the
// second opening and left free for a third.
static void prepareNext(Run *r, int which)
{
    Next *n = &r->slots[which & 1];
    int orig = r->pipe != nullptr ? r->pipe->fd : -1;

    r->prepared = nullptr;
    if (!r->records || r->leftPath || (!r->command && which > 3))
        return;
    if (makeNext(n, r->command ? PrivateFifo : TwinFifo, &r->place, orig, which,
                 which <= r->most) == -1) {
        if (r->command)
            privateFifoFailed(r);
        leavePath(r);
        return;
    }
    if (r->command)
        keepCopy(which, n->pipe.fd);
    r->prepared = n;
}

// The FIFO prepared takes the name: the next opening reaches it.  A third
// opening of the FIFO form meets a FIFO that nothing writes.
static void nameNext(Run *r)
{
    Next *n = r->prepared;

    r->prepared = nullptr;
    r->next = nullptr;
    if (n == nullptr)
        return;
    if (giveName(n) == -1) {
        if (r->command)
            privateFifoFailed(r);
        dropNext(n);
        leavePath(r);
        return;
    }
    if (n->pipe.which > r->most)
        dropNext(n);
    else
        r->next = n;
}

// ---- The first opening.

// How many readers of the operand may read at once, as far as the watch
// tells when vell's own opening completes: readers that waited in theirs
// complete them as they are woken by it, and are told a moment later, once
// they have had a processor.  One is waited for (5 ms at most), then a
// moment for others woken with it; a reader that gets no processor in
// that time is judged at the end of the pass instead.  -1 where the
// openers are not told apart.
static int othersOpened(Pipe *given)
{
    int64_t first = nowUs() + 5000;
    int others;

    while ((others = readersOf(given)) < 1 && others != -1 && nowUs() < first)
        if (awaitReady(nullptr, 0, nowUs() + 100) == -1 && errno == EINTR)
            actOnSignals();
    if (others < 1)
        return others;
    if (awaitReady(nullptr, 0, nowUs() + 200) == -1 && errno == EINTR)
        actOnSignals();
    return readersOf(given);
}

// The FIFO form's first opening: the operand, checked, watched before vell
// opens it, so that readers that wait in their own openings are counted
// too, and opened within -t.
static void openGiven(Run *r)
{
    struct stat st, id;
    const char *path = r->o->fifo;

    r->given.which = 1;
    // A path that is no FIFO is for the opening to report.
    int watched = stat(path, &st) == 0 && S_ISFIFO(st.st_mode) &&
                  watchPipe(&r->given, path, 0, 0) == 0;
    int fd = openWatched(path, &r->given, secondsFromNow(r->o->openWait));
    if (fd == -1 && errno == ETIMEDOUT)
        fatal(0, "%s", Fixed::Timeout);
    if (fd == -1) {
        int err = errno;
        printErrorf(1, Fixed::CantOpen, 1, path);
        if (err == ENOENT && strstr(path, "{}") != nullptr)
            fatal(0, "To run a command on a private FIFO: vell -- command ... {}");
        if (err == ENOENT && onPath(path))
            hintCommandForm(path);
        if (err == ENOENT)
            fatal(0, "Create it with mkfifo %s%s", path[0] == '-' ? "-- " : "", path);
        errorExit(1);
    }
    checkFifo(fd, nullptr, &id);
    r->given.fd = fd;
    // The path may have named another FIFO when it was watched.
    // Watched from before vell's own opening, it has that opening told.
    if (watched && (fstat(r->given.node, &st) == -1 || !sameFile(&st, &id))) {
        unwatchPipe(&r->given);
        (void)watchPipe(&r->given, path, 0, 0);
    } else if (watched) {
        checkOwnOpening(&r->given);
    }
    r->pipe = &r->given;
    r->n = 1;
    // Where the openers cannot be told apart, two readers at once are not
    // seen: the run says so.
    if (r->given.watched)
        (void)tellGaps(GapNoOpeners | GapNoHandle | GapNoMark | GapNoFid,
                       GapNoOpeners | GapNoHandle | GapNoMark | GapNoFid);
    if (r->given.marks.fanned && othersOpened(&r->given) >= 2)
        judge(r, Shared, stepOf(r, 0), 0);
}

// ---- Feeding an opening.

// The pipe of the FIFO held for the next opening, watched while this one
// is fed, or null.
static Pipe *nextPipe(const Run *r)
{
    return r->next != nullptr ? &r->next->pipe : nullptr;
}

// The path that reaches the FIFO held for the next opening where nothing
// watches it, or null.
static const char *unwatchedNext(const Run *r)
{
    return r->next != nullptr && !r->next->pipe.watched ? r->name : nullptr;
}

static void tell(const char *format, int which, int64_t count)
{
    printMsgf(format, which, static_cast<long long>(count));
}

// Sends opening n the recording from its start.  Returns whether the
// reader closed during it, a close that the command form serves.
static int replay(Run *r)
{
    int n = r->n;

    if (rewindRecording(&r->rec) == -1) {
        noteCause(errno, "the recording could not be read back");
        fatal(1, Fixed::CantReopenTmp, n);
    }
    Feed f{
        r->rec.fd,      0,      r->pipe,    nextPipe(r), nullptr,     r->o->blockSize,
        r->o->readSize, r->buf, r->command, r->root,     r->leftPath, unwatchedNext(r)};
    PassEnd e = feed(&f);
    if (e == PassClosed) {
        tell(Fixed::ExpectedClose, n, f.sent);
        judge(r, r->pipe->verdict, stepOf(r, 1), f.sent);
        if (r->command)
            letCopyGo(n);
        return 1;
    }
    if (e != PassDone)
        passFailed(r, e, stepOf(r, 1), f.sent);
    judge(r, verdictOf(r->pipe, r->root), stepOf(r, 1), f.sent);
    tell(Fixed::Replayed, n, f.sent);
    if (!r->command)
        discardRecording(&r->rec);
    return 0;
}

// How a pass of the input ended, as the loop goes on from it.
enum Outcome {
    InputDone,    // the input ended with the reader there
    ReaderClosed, // the reader closed, and the close is served
};

// Feeds opening n the rest of the input, recorded where the run records
// what it sends to this opening.
static Outcome feedInput(Run *r)
{
    int n = r->n;
    int recorded = r->records && (r->command || n == 1);
    Feed f{STDIN_FILENO,
           1,
           r->pipe,
           nextPipe(r),
           recorded ? &r->rec : nullptr,
           r->o->blockSize,
           r->o->readSize,
           r->buf,
           recorded,
           r->root,
           r->leftPath,
           unwatchedNext(r)};

    PassEnd e = feed(&f);
    if (n == 1)
        r->firstSent = f.sent;
    r->sent = f.sent;
    // In the command form, a close after the recording stopped ends what
    // can be served, not the run.
    if (e == PassCutOff && r->command)
        e = PassClosed;
    if (e == PassClosed) {
        tell(Fixed::ExpectedClose, n, f.sent);
        if (n == 1)
            printMsgf(Fixed::Recorded, static_cast<long long>(f.sent));
        judge(r, r->pipe->verdict, stepOf(r, 0), f.sent);
        if (r->command)
            letCopyGo(n);
        r->missed = n == 1 ? f.missed : r->missed;
        return ReaderClosed;
    }
    if (e != PassDone)
        passFailed(r, e, stepOf(r, 0), f.sent);
    // The command form tells the count of a first opening that had it all
    // once the recording stopped as the FIFO form does, after its end.
    if (n == 1 && r->records && !r->rec.stopped)
        printMsgf(Fixed::Recorded, static_cast<long long>(f.sent));
    else if (n == 1 && r->command && r->rec.stopped)
        printMsgf(Fixed::Written, static_cast<long long>(f.sent));
    return InputDone;
}

// ---- Letting go at the end of the input.

// The input has ended with the reader there.  The FIFO form waits, within
// -t, for the reader to take every byte, or close: a pass ends when the
// reader has taken every byte written, or closed, and one that closed
// with bytes unread did not get the stream.  Then the pipe is let go, and
// its story judged.  Returns whether the reader took it all.
static int letGoAtEnd(Run *r)
{
    Pipe *p = r->pipe;
    Step s = stepOf(r, 0);
    ReaderEnd end = TookAll;
    int64_t unread = 0;

    if (!r->command)
        end = awaitTaken(p, nextPipe(r), unwatchedNext(r), secondsFromNow(r->o->openWait),
                         &unread);
    if (end == OpenedNext) {
        reportReopening(r);
        stepFailed(r, s, r->firstSent, 0);
    }
    if (end == NotKnown) {
        printErrorf(1, "Can't tell what the reader of pipe(%d) has taken", r->n);
        noteCause(errno, "what the reader took could not be read");
        stepFailed(r, s, r->firstSent, 0);
    }
    if (end == NotInTime) {
        if (r->records && r->n == 1)
            keepRecordingAtExit(); // as a wait for the second opening leaves it
        fatal(0, "%s", Fixed::Timeout);
    }
    // Only -f's first opening may close with bytes unread: that is the
    // close it expects.
    if (end == LeftUnread && !(r->records && r->n == 1 && !r->command)) {
        errno = EPIPE;
        printError(1, Fixed::CantWrite);
        noteCause(EPIPE, "the reader closed before it had all of the stream");
        stepFailed(r, s, r->firstSent, 1);
    }
    if (r->command)
        letCopyGo(r->n);
    // A reader that took every byte, where a reader had closed before any
    // was taken: that close was not the stream's end, and a reader came
    // back (or another came) and read it all.  A close is a reader's alone:
    // vell's own ends write.
    if (!r->command && r->records && r->n == 1 && end == TookAll) {
        readStories();
        r->cameBack = p->story.closesEarly > 0 && readerGone(p->fd) == 0;
    }
    if (r->leftPath && r->n == 1 && r->records && end == TookAll) {
        // The path stays as it is: the second opening must not meet this
        // pipe, so its reader's close is awaited first.
        if (awaitReaderClose(p, secondsFromNow(r->o->openWait)) == 0)
            fatal(0, "%s", Fixed::Timeout);
        Verdict v = verdictOf(p, 0);
        unwatchPipe(p);
        judge(r, v, s, r->firstSent);
        return 1;
    }
    judge(r, letGoPipe(p, r->root, r->leftPath), s, r->firstSent);
    return end == TookAll;
}

// ---- The next opening.

static void stopServing(Run *r, const char *why);

// How a wait for the next opening ends.
enum Awaited { Came, NoneCame, ConsumerGone };

// Waits for opening n + 1: within -t for the first, within -w for a later
// one where -w is given, else without end; the command form's also until
// the consumer ends.  An opening that comes as the wait runs out is
// served: the name goes first, and one that had found it completes.
static Awaited awaitNext(Run *r)
{
    int which = r->n + 1;
    int seconds = which == 1         ? r->o->openWait
                  : r->o->reopenWait ? r->o->reopenWait
                  : r->command       ? 0
                                     : r->o->openWait;
    int64_t deadline = seconds > 0 ? secondsFromNow(seconds) : -1;
    struct stat id;

    if (r->next == nullptr && r->leftPath && !r->command && which == 2) {
        // The path as it is: vell's own opening of it is the wait.
        int fd = openFifo(r->name, deadline, -1);
        if (fd == -1 && errno == ETIMEDOUT)
            return NoneCame;
        if (fd == -1)
            fatal(1, Fixed::CantOpen, which, r->name);
        checkFifo(fd, nullptr, &id);
        Next *n = &r->slots[which & 1];
        *n = Next{};
        n->pipe.fd = fd;
        n->pipe.which = which;
        r->pipe = &n->pipe;
        (void)watchPipe(r->pipe, nullptr, 0, 0);
        if (metFirstPipe(fd))
            fatal(0, Fixed::FirstFailed, 1);
        // Unmarked, the first pipe cannot be told from a new one: a reader
        // that came back to it at once would get a cut stream.
        if (r->given.unmarked) {
            printError(0, "Can't tell the reopening from the first pipe: it could not be "
                          "marked (the user's share of pipe pages is spent)");
            noteCause(0, "the first pipe could not be marked");
            errorExit(1);
        }
        return Came;
    }
    if (r->next == nullptr)
        return r->command ? ConsumerGone : NoneCame;
    Next *n = r->next;
    OpeningWait w;
    // The keeper's news of no consequence ends a wait that goes on.
    do
        w = awaitOpening(n, r->name, deadline, r->command ? keeperFd() : -1);
    while (w == WaitStopped && !consumerEnded());
    if (w == WaitFailed && !r->command && errno == ENOENT)
        fatal(0, "%s", Fixed::NotAPipe); // the path names vell's FIFO no more
    if (w == WaitFailed)
        fatal(1, Fixed::CantOpen, which, r->name);
    if (w == OpeningLate && n->hold == -1 && r->command && which > 1) {
        char why[64];
        (void)snprintf(why, sizeof why, "no reopening within %d s", seconds);
        stopServing(r, why); // where openings cannot be watched, refused
        return ConsumerGone;
    }
    if (w == WaitStopped || w == OpeningLate) {
        r->next = nullptr;
        // An opening under way is waited for unless the consumer has ended.
        int late = unnameNext(n, r->name, w == OpeningLate);
        if (!late || w == WaitStopped) {
            dropNext(n);
            return w == WaitStopped ? ConsumerGone : NoneCame;
        }
    }
    takeOpening(n);
    r->pipe = &n->pipe;
    if (r->command && n->hold == -1)
        keepCopy(which, n->pipe.fd); // vell's own opening was the wait
    return Came;
}

// ---- The end.

// A reopening that nothing serves: the run fails, and its reader, held on
// the write end by the keeper, never sees an end of file.
[[noreturn]] static void refuseReopening(const Run *r, Next *n, const char *why)
{
    if (r->command && n->hold == -1 && n->pipe.fd != -1)
        keepCopy(n->pipe.which, n->pipe.fd);
    dropNext(n);
    printErrorf(0, "Can't serve a reopening: %s", why);
    noteCause(0, "can't serve a reopening: %s", why);
    errorExit(1);
}

// Where openings cannot be watched, the name cannot go safely: an opening
// under way would wait for ever on a FIFO without a name.  It stays, and
// vell's own opening of it waits with the consumer: the consumer's end
// ends the wait, an opening is refused.
static void refuseUntilEnd(const Run *r, Next *n, const char *why)
{
    for (;;) {
        int fd = openFifo(r->name, -1, keeperFd());
        if (fd >= 0) {
            n->pipe.fd = fd;
            refuseReopening(r, n, why);
        }
        if (fd == -1)
            fatal(1, Fixed::CantOpen, n->pipe.which, r->name);
        if (consumerEnded())
            return;
    }
}

// No further opening can be served: the name goes, so that a reopening
// fails at once in the consumer's own words.  One that had found it
// already is one that nothing serves: the run fails.
static void stopServing(Run *r, const char *why)
{
    Next *n = r->next;

    r->next = nullptr;
    if (n == nullptr)
        return;
    if (trailShown())
        say("no further opening is served: %s; a reopening fails", why);
    // Where openings cannot be watched, a reopening is refused.
    if (n->hold == -1 && r->command)
        refuseUntilEnd(r, n, why);
    else if (unnameNext(n, r->name, 1))
        refuseReopening(r, n, why);
    dropNext(n);
}

// The command form's end: the consumer's status.  What vell still holds
// and watches goes first: the keeper outlives vell a moment, and nothing
// of the run's may stay marked in it.
static int consumersEnd(Run *r)
{
    int status = awaitConsumer();

    r->next = nullptr;
    for (Next &n : r->slots)
        dropNext(&n);

    // Without a watch, vell knows of an opening only by its own open of the
    // FIFO, which a consumer that opens without waiting for a writer and
    // ends at once can slip past.
    if (r->n == 0 && (status != 0 || r->o->verbose) && haveWatch())
        say("the consumer ended (status %d) before it opened the FIFO", status);
    else if (r->n == 0 && (status != 0 || r->o->verbose))
        say("the consumer ended (status %d) before vell could open the FIFO for it",
            status);
    return status;
}

// The FIFO form's end where no second opening came in time.
static int noSecondOpening(const Run *r)
{
    if (r->o->reopenWait == 0) {
        keepRecordingAtExit();
        fatal(0, "%s", Fixed::Timeout);
    }
    printMsgf("No second opening within %d s; the first received %s%lld bytes%s",
              r->o->reopenWait, r->missed ? "" : "all ",
              static_cast<long long>(r->firstSent), r->missed ? " before its close" : "");
    return r->missed ? 1 : 0;
}

// Why no further opening can be served, once the recording stopped.
static const char *recordingGone(const Recording *rec)
{
    static char why[160];

    if (rec->err != 0)
        (void)snprintf(why, sizeof why, "the recording failed: %s", strerror(rec->err));
    else
        (void)snprintf(why, sizeof why, "the recording stopped at %lld bytes",
                       static_cast<long long>(TmpLimit));
    return why;
}

// Serves opening n and every later one, to the run's end.
static int serveOpenings(Run *r)
{
    for (;;) {
        // A FIFO of its own for the next opening takes the name at once;
        // the FIFO form makes it only now, from the opening's.
        if (!r->command)
            prepareNext(r, r->n + 1);
        nameNext(r);
        int closed = r->n > 1 && replay(r);
        if (!closed) {
            int done = feedInput(r) == InputDone;
            int all = done ? letGoAtEnd(r) : 0;
            // The reader closed before it took anything and came back to
            // this pipe before the next FIFO had the name: that opening
            // took the whole stream, and is the reopening served.
            if (all && r->cameBack) {
                printMsgf("p(1): the reopening came back to pipe(1) and received all "
                          "%lld bytes",
                          static_cast<long long>(r->sent));
                return 0;
            }
            if (done && !r->command && (r->n == 2 || !r->records || r->rec.stopped)) {
                if (r->n == 2)
                    tell(Fixed::Rest, 2, r->sent);
                else
                    printMsgf(Fixed::Written, static_cast<long long>(r->sent));
                return 0;
            }
            if (done && r->command && r->n > 1)
                tell(Fixed::Rest, r->n, r->sent);
            if (r->n == 1)
                r->missed = done ? !all : r->missed;
        }
        if (r->rec.stopped)
            stopServing(r, recordingGone(&r->rec));
        // The one after is made while this one is awaited.
        if (r->command && r->next != nullptr)
            prepareNext(r, r->n + 2);
        Awaited a = awaitNext(r);
        if (a == ConsumerGone)
            return consumersEnd(r);
        if (a == NoneCame && r->command) {
            if (trailShown())
                say("no further opening is served: no reopening within %d s; a "
                    "reopening fails",
                    r->o->reopenWait);
            int status = consumersEnd(r);
            // A consumer that failed on the vanished name says so in its
            // own words, which do not say why it vanished.
            if (status != 0 && !trailShown())
                say("the consumer ended (status %d) after vell removed the FIFO's name: "
                    "no reopening came within %d s (-w)",
                    status, r->o->reopenWait);
            return status;
        }
        if (a == NoneCame)
            return noSecondOpening(r);
        r->n++;
    }
}

// The copy buffer, for a block and for a read.
// It starts on a page: the kernel's copies between it and a pipe's pages
// then go page to page, which a buffer that malloc places 16 bytes into a
// page made twice as costly (1 GiB from a pipe with -r 1M: 1.3 s of CPU
// against 0.6 s).
static char *allocBuffer(const Options *o)
{
    size_t size =
        static_cast<size_t>(o->readSize > o->blockSize ? o->readSize : o->blockSize);
    long page = sysconf(_SC_PAGESIZE);
    void *buf = nullptr;

    int err = posix_memalign(&buf, page > 0 ? static_cast<size_t>(page) : 4096, size);

    if (err != 0) {
        errno = err;
        fatal(1, "%s", Fixed::NoMemory);
    }
    return static_cast<char *>(buf);
}

// The FIFO form: the recording (-f) and the check of the path's twin
// before the first opening, then the opening.
static void startFifoForm(Run *r)
{
    struct stat st;
    const char *path = r->o->fifo;

    r->name = path;
    if (r->records) {
        // Made, and found writable, before any consumer is connected.
        if (tempPath(TempRecording, tmpDir(), "vellXXXXXX") == -1)
            fatal(1, "%s", Fixed::NoTmpName);
        if (createRecording(&r->rec, tmpDir()) == -1 ||
            tryRecording(&r->rec, r->o->blockSize) == -1)
            fatal(1, "%s", Fixed::NoTmpFile);
    }
    if (stat(path, &st) == 0 && !S_ISFIFO(st.st_mode))
        fatal(0, "%s", Fixed::NotAPipe);
    (void)prepareWatch();
    // Whether the path can be given a twin for the reopening; where not,
    // and nothing watches, the replay is refused before any consumer is
    // connected.  A path that names nothing yet is for the opening to report.
    if (r->records && stat(path, &st) == 0 && canReplace(path) == -1)
        leavePath(r);
    openGiven(r);
    if (r->records && !r->leftPath && findPlace(path, r->pipe->fd, &r->place) == -1)
        leavePath(r);
}

// The command form: the recording, unlinked at once; the watch; the keeper
// and its private directory; the first FIFO, held; then the consumer, and
// its first opening within -t.
static int startCommandForm(Run *r)
{
    // The keeper first, which makes the private directory while vell makes
    // the recording.  The watch before it, so that the keeper holds it too.
    (void)prepareWatch();
    int keep[2] = {storyFd(), openersFd()};
    startKeeper(keep, 2, r->o->count, r->o->command);
    r->root = keeperPid();
    // Reached through its descriptor alone, the recording leaves nothing
    // behind whatever ends vell.  A TMPDIR that cannot hold it stops it at
    // once: the first opening is served, and no other.
    if (createUnnamedRecording(&r->rec, tmpDir()) == -1 ||
        tryRecording(&r->rec, r->o->blockSize) == -1)
        stopRecording(&r->rec, errno);
    const char *dir = keeperDir();
    if (placeIn(dir, "fifo", &r->place) == -1 || tempPath(TempFifo, dir, "fifo") == -1)
        privateFifoFailed(r);
    r->name = tempName(TempFifo);
    prepareNext(r, 1);
    nameNext(r);
    prepareNext(r, 2);
    // Where the system could watch and this run cannot, it says so.
    (void)tellGaps(GapNoWatch, GapNoWatch);
    startConsumer();
    Awaited a = awaitNext(r);
    if (a == ConsumerGone)
        return consumersEnd(r);
    if (a == NoneCame) {
        printError(0, Fixed::Timeout);
        noteCause(0, "no opening of the FIFO within %d s (-t)", r->o->openWait);
        errorExit(1);
    }
    r->n = 1;
    return -1;
}

int serve(const Options *o)
{
    static Run r;

    r.o = o;
    r.command = o->form == CommandForm;
    r.records = r.command || o->replay;
    r.most = r.command ? INT_MAX : o->replay ? 2 : 1;
    if (r.command) {
        int status = startCommandForm(&r);
        if (status >= 0)
            return status;
    } else {
        startFifoForm(&r);
    }
    r.buf = allocBuffer(o);
    return serveOpenings(&r);
}

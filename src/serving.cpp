#include "serving.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "diagnostics.hpp"
#include "openings.hpp"
#include "system.hpp"
#include "texts.hpp"

void stepFailed(int opening, Step s, int64_t sent, int early)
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
        fatal(0, Fixed::FirstFailed, opening);
    case ReplayStep:
        fatal(1, Fixed::ReplayFailed, opening);
    case RestStep:
        fatal(1, Fixed::RestFailed, opening);
    }
    errorExit(1);
}

void failOnVerdict(int opening, Verdict v, Step s, int64_t sent)
{
    if (v == Whole)
        return;
    reportVerdict(opening, v);
    errno = EPIPE;
    stepFailed(opening, s, sent, v == Cut);
}

void reportReopening(int opening)
{
    printErrorf(0, "The reader opened the FIFO again before it closed pipe(%d)", opening);
    noteCause(0, "the consumer opened the FIFO again before it closed it");
    errno = EPIPE;
}

void passFailed(const Run *r, PassEnd e, Step s, int64_t sent)
{
    if (e == PassReopened)
        reportReopening(r->opening);
    if (e == PassCutOff)
        reportRecordingStop(&r->rec);
    stepFailed(r->opening, s, sent, e == PassWriteFailed && errno == EPIPE);
}

Pipe *nextPipe(const Run *r)
{
    return r->next != nullptr ? &r->next->pipe : nullptr;
}

const char *unwatchedNextPath(const Run *r)
{
    return r->next != nullptr && !r->next->pipe.watch.on ? r->name : nullptr;
}

// The pipe being fed, as the pass sees it: the watch's news, the next
// opening, and a served close are the run's to take in, judge and let go.
static void takeNews(Outlet *o)
{
    takeChanges(&static_cast<Run *>(o->of)->watcher);
}

static int nextCame(Outlet *o)
{
    const Run *r = static_cast<const Run *>(o->of);

    return nextOpened(nextPipe(r), unwatchedNextPath(r));
}

static void letGo(Outlet *o)
{
    Run *r = static_cast<Run *>(o->of);

    r->pipe->verdict = letGoPipe(&r->watcher, r->pipe, r->root, r->leftPath);
}

static void drop(Outlet *o)
{
    Run *r = static_cast<Run *>(o->of);

    dropPipe(&r->watcher, r->pipe);
}

static Outlet outletOf(Run *r)
{
    Outlet o;

    o.fd = r->pipe->fd;
    o.opening = r->pipe->opening;
    o.newsFd = changesFd(&r->watcher);
    o.looksOnly = unwatchedNextPath(r) != nullptr;
    o.of = r;
    o.takeNews = takeNews;
    o.nextCame = nextCame;
    o.letGo = letGo;
    o.drop = drop;
    return o;
}

// A pass from in to the pipe being fed.
static Feed passOf(Run *r, int in, Recording *rec, int closeServed)
{
    Feed f;

    f.in = in;
    f.fromInput = in == STDIN_FILENO;
    f.out = outletOf(r);
    f.rec = rec;
    f.blockSize = r->o.blockSize;
    f.readSize = r->o.readSize;
    f.buf = r->buf;
    f.closeServed = closeServed;
    f.counts = &r->counts;
    return f;
}

Feed inputPass(Run *r, Recording *rec, int closeServed)
{
    return passOf(r, STDIN_FILENO, rec, closeServed);
}

void tellCount(const char *format, int opening, int64_t count)
{
    printMsgf(format, opening, static_cast<long long>(count));
}

int replay(Run *r, Step s, int closeServed)
{
    if (rewindRecording(&r->rec) == -1) {
        noteCause(errno, "the recording could not be read back");
        fatal(1, Fixed::CantReopenTmp, r->opening);
    }
    Feed f = passOf(r, r->rec.fd, nullptr, closeServed);
    PassEnd e = feed(&f);
    if (e == PassClosed) {
        tellCount(Fixed::ExpectedClose, r->opening, f.sent);
        failOnVerdict(r->opening, r->pipe->verdict, s, f.sent);
        return 1;
    }
    if (e != PassDone)
        passFailed(r, e, s, f.sent);
    failOnVerdict(r->opening, verdictOf(&r->watcher, r->pipe, r->root), s, f.sent);
    tellCount(Fixed::Replayed, r->opening, f.sent);
    return 0;
}

const char *recordingGone(const Recording *rec, char *why, size_t size)
{
    if (rec->err != 0)
        (void)snprintf(why, size, "the recording failed: %s", strerror(rec->err));
    else
        (void)snprintf(why, size, "the recording stopped at %lld bytes (-m raises it)",
                       static_cast<long long>(rec->limit));
    return why;
}

int64_t recordingLimit(const Options *o)
{
    return o->recordLimit >= 0 ? o->recordLimit : TmpLimit;
}

// It starts on a page: the kernel's copies between it and a pipe's pages
// then go page to page, which a buffer that malloc places 16 bytes into a
// page made twice as costly (1 GiB from a pipe with -r 1M: 1.3 s of CPU
// against 0.6 s).
char *allocBuffer(const Options *o)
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

// The most an input pipe is grown to: what it holds, a read takes into
// vell's buffer at once, and that is vell's memory.  Behind sha256sum from
// a pipe with -r 1M, a pipe of 1 MiB cost 1.46 times dd's peak RSS for 8 %
// less CPU than one of 256 KiB, which costs 1.09 times.
static constexpr int InputPipeMost = 256 << 10;

void growInputPipe(const Options *o)
{
    (void)growPipe(STDIN_FILENO,
                   o->readSize < InputPipeMost ? o->readSize : InputPipeMost);
}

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
    case InputOnce:
        printError(0, Fixed::SingleFailed);
        printMsgf(Fixed::Written, static_cast<long long>(sent));
        // A reader that closed before the end may open again, as tar does
        // on a compressed archive, and would wait for ever.
        if (early)
            printMsg("A consumer that reads a part, closes and opens the FIFO again is "
                     "served by vell -f, or by vell -- command ... {}");
        errorExit(1);
    case InputRecorded:
        fatal(0, Fixed::FirstFailed, opening);
    case RecordingSent:
        fatal(1, Fixed::ReplayFailed, opening);
    case InputRest:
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

void passFailed(int opening, const Recording *rec, PassEnd e, Step s, int64_t sent)
{
    if (e == PassReopened)
        reportReopening(opening);
    if (e == PassCutOff)
        reportRecordingStop(rec);
    stepFailed(opening, s, sent, e == PassWriteFailed && errno == EPIPE);
}

Opening openingOf(int number, Pipe *pipe, Watcher *w, Spare *next, const char *path)
{
    Opening op;

    op.number = number;
    op.pipe = pipe;
    op.watcher = w;
    op.next = next != nullptr ? &next->pipe : nullptr;
    // A FIFO that nothing watches shows its opening only to a look.
    op.nextPath = op.next != nullptr && !op.next->watch.on ? path : nullptr;
    return op;
}

// The pipe being fed, as the pass sees it: the watch's news, the next
// opening, and a served close are the opening's to take in, judge and let
// go.
static void takeNews(Outlet *o)
{
    takeChanges(static_cast<Opening *>(o->of)->watcher);
}

static int nextCame(Outlet *o)
{
    const Opening *op = static_cast<const Opening *>(o->of);

    return nextOpened(op->next, op->nextPath);
}

static void letGo(Outlet *o)
{
    Opening *op = static_cast<Opening *>(o->of);

    op->pipe->verdict = letGoPipe(op->watcher, op->pipe, op->root, op->nameStays);
}

static void drop(Outlet *o)
{
    Opening *op = static_cast<Opening *>(o->of);

    dropPipe(op->watcher, op->pipe);
}

static Outlet outletOf(Opening *op)
{
    Outlet o;

    o.fd = op->pipe->fd;
    o.opening = op->pipe->opening;
    o.newsFd = changesFd(op->watcher);
    o.looksOnly = op->nextPath != nullptr;
    o.nextAwaited = op->next != nullptr;
    o.of = op;
    o.takeNews = takeNews;
    o.nextCame = nextCame;
    o.letGo = letGo;
    o.drop = drop;
    return o;
}

// A pass from in to the opening's pipe.
static Feed passOf(Opening *op, const PassKit *k, int in, Recording *rec, int closeServed)
{
    Feed f;

    f.in = in;
    f.fromInput = in == STDIN_FILENO;
    f.out = outletOf(op);
    f.rec = rec;
    f.blockSize = k->o->blockSize;
    f.readSize = k->o->readSize;
    f.buf = k->buf;
    f.closeServed = closeServed;
    f.counts = k->counts;
    return f;
}

Feed inputPass(Opening *op, const PassKit *k, Recording *rec, int closeServed)
{
    return passOf(op, k, STDIN_FILENO, rec, closeServed);
}

void tellCount(const char *format, int opening, int64_t count)
{
    printMsgf(format, opening, static_cast<long long>(count));
}

int replay(Opening *op, const PassKit *k, Recording *rec, Step s, int closeServed)
{
    if (rewindRecording(rec) == -1) {
        noteCause(errno, "the recording could not be read back");
        fatal(1, Fixed::CantReopenTmp, op->number);
    }
    Feed f = passOf(op, k, rec->fd, nullptr, closeServed);
    PassEnd e = feed(&f);
    if (e == PassClosed) {
        tellCount(Fixed::ExpectedClose, op->number, f.sent);
        failOnVerdict(op->number, op->pipe->verdict, s, f.sent);
        return 1;
    }
    if (e != PassDone)
        passFailed(op->number, rec, e, s, f.sent);
    failOnVerdict(op->number, verdictOf(op->watcher, op->pipe, op->root), s, f.sent);
    tellCount(Fixed::Replayed, op->number, f.sent);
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

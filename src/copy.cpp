#include "copy.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "fifo.hpp"

char TmpName[PATH_MAX];
volatile sig_atomic_t TmpExists = 0;
int FdTmp = -1;
volatile sig_atomic_t Gsig = 0;
int FirstClosed = 0;
int RecordingStopped = 0;

// Input gathered into blocks.  The buffer holds cap bytes, the larger of
// the read size and the block size; [head, tail) is read and not yet taken.
// Each request ends at the next readSize boundary of the buffer, so that a
// block of a multiple of readSize fills exactly and a larger read size
// reads into all the room there is.
struct Gather {
    int fd;
    char *buf;
    int readSize;
    int blockSize;
    int cap;
    int head;
    int tail;
    int atEnd; // a read has returned end of input
};

// Returns -1 with errno EINVAL for sizes the gathering cannot work with.
static int gatherInit(Gather *g, int fd, char *buf, int readSize, int blockSize)
{
    int cap = readSize > blockSize ? readSize : blockSize;

    *g = Gather{fd, buf, readSize, blockSize, cap, 0, 0, 0};
    if (readSize <= 0 || blockSize <= 0 ||
        (readSize <= blockSize && blockSize % readSize != 0)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

static int blockReady(const Gather *g)
{
    return g->atEnd || g->tail - g->head >= g->blockSize;
}

// Standard input may have been left non-blocking by the program that shares
// it: then wait for input and read again.
static int awaitInput(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};

    while (poll(&pfd, 1, -1) == -1)
        if (errno != EINTR)
            return -1;
    return 0;
}

// Reads once, at most limit bytes.  Returns the count, 0 at end of input,
// or -1.
static ssize_t gatherRead(Gather *g, int limit)
{
    ssize_t got;

    if (g->tail == g->cap) { // only a part of a block is left: move it up
        memmove(g->buf, g->buf + g->head, g->tail - g->head);
        g->tail -= g->head;
        g->head = 0;
    }
    int want = g->readSize - g->tail % g->readSize;
    if (want > limit)
        want = limit;
    for (;;) {
        got = read(g->fd, g->buf + g->tail, want);
        if (got != -1 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        if (errno != EINTR && awaitInput(g->fd) == -1)
            return -1;
    }
    if (got > 0)
        g->tail += static_cast<int>(got);
    else if (got == 0)
        g->atEnd = 1;
    return got;
}

// Takes the next block, a whole one unless the input has ended; *len is
// its size.  It stays in place until the next read.
static const char *takeBlock(Gather *g, int *len)
{
    const char *block = g->buf + g->head;

    *len = g->tail - g->head < g->blockSize ? g->tail - g->head : g->blockSize;
    g->head += *len;
    if (g->head == g->tail)
        g->head = g->tail = 0;
    return block;
}

// Writes all len bytes, going on after a partial count or an interruption.
// Returns 0, or -1 with errno set.  A block of zero bytes is still handed
// to write once.  A write that takes nothing of a non-empty block fails.
static int writeAll(int fd, const char *buf, int len)
{
    int off = 0;

    do {
        ssize_t n = write(fd, buf + off, len - off);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return -1;
        if (n == 0 && len > 0) {
            errno = EIO;
            return -1;
        }
        off += static_cast<int>(n);
    } while (off < len);
    return 0;
}

// Closes fd without disturbing errno, so that the caller's report still
// names the failure that came before.
static void closeQuietly(int fd)
{
    int saved = errno;
    (void)close(fd);
    errno = saved;
}

long cpStreamPipe(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                  long *count)
{
    Gather g;
    int ok = gatherInit(&g, inFd, blockBuf, readSize, blockSize) == 0;

    do {
        while (ok && !blockReady(&g))
            ok = gatherRead(&g, INT_MAX) != -1;
        if (!ok) {
            printError(1, "Read from stdin failed");
            closeQuietly(outFd);
            return PassReadFailed;
        }
        int len;
        const char *block = takeBlock(&g, &len);
        if (writeAll(outFd, block, len) == -1) {
            printError(1, "Can't write to pipe");
            closeQuietly(outFd);
            return PassWriteFailed;
        }
        *count += len;
    } while (!g.atEnd);
    return *count;
}

// Gives up the first pass: closes both descriptors and removes the recording.
static long dropPass(int outFd, long result)
{
    if (outFd >= 0)
        closeQuietly(outFd);
    if (FdTmp >= 0)
        closeQuietly(FdTmp);
    FdTmp = -1;
    removeTmp();
    return result;
}

// The limit is reached: the recording goes, the first opening is fed on.
static void stopRecording()
{
    (void)close(FdTmp);
    FdTmp = -1;
    removeTmp();
    RecordingStopped = 1;
}

// Whether a read of fd can wait for input, so that the reader's close must
// be watched for while it does.  Files and disks never keep a read waiting.
static int readsMayWait(int fd)
{
    struct stat st;

    return fstat(fd, &st) == -1 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

long cpStreamPipeAndTmp(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                        long *count)
{
    Gather g;
    long recorded = *count; // bytes in the recording, counted as *count is
    long avail = readsMayWait(inFd) ? 0 : LONG_MAX;
    int closed = 0;

    if (gatherInit(&g, inFd, blockBuf, readSize, blockSize) == -1) {
        printError(1, "Read from stdin failed");
        return dropPass(outFd, PassReadFailed);
    }
    do {
        while (!blockReady(&g)) {
            // Wait for input or the reader's close once per batch: what
            // the wait finds there is read without another.
            int ready = closed || avail > 0 ? 1 : awaitInputOrClose(inFd, outFd, &avail);
            // Once the reader has gone, our end is let go before anything
            // else; then the block under way is completed for the recording.
            if (ready == 0) {
                (void)close(outFd);
                outFd = -1;
                closed = 1;
                if (RecordingStopped)
                    break;
                continue;
            }
            ssize_t got =
                ready == -1
                    ? -1
                    : gatherRead(&g, closed ? g.blockSize - (g.tail - g.head) : INT_MAX);
            if (got == -1) {
                printError(1, "Read from stdin failed");
                return dropPass(outFd, PassReadFailed);
            }
            avail -= got;
        }
        int len;
        const char *block = takeBlock(&g, &len);
        // The empty block at end of input records nothing, so the limit
        // cannot stop the recording for it.
        if (!RecordingStopped && len > 0 && recorded > TmpLimit)
            stopRecording();
        if (!RecordingStopped) {
            if (writeAll(FdTmp, block, len) == -1) {
                printError(1, "Can't write to tmpfile");
                return dropPass(outFd, PassTmpFailed);
            }
            recorded += len;
        }
        if (!closed && writeAll(outFd, block, len) == -1) {
            if (errno != EPIPE) {
                printError(1, "Unexpected pipe(1) close");
                return dropPass(outFd, PassWriteFailed);
            }
            (void)close(outFd);
            outFd = -1;
            closed = 1;
        } else if (!closed) {
            *count += len;
        }
        if (closed && RecordingStopped) {
            // Nothing could serve another opening: the consumer was cut off.
            printError(0, "Limit for tempoary file exceeded");
            return dropPass(outFd, PassTmpFailed);
        }
    } while (!g.atEnd && !(closed && g.head == g.tail));
    if (closed) {
        printMsgf("Expected Pipe(1) close after %ld Bytes", *count);
        FirstClosed = 1;
    }
    return *count;
}

int createTmp(const char *dir)
{
    int n = snprintf(TmpName, sizeof TmpName, "%s/vellXXXXXX", dir);

    if (n < 0 || static_cast<size_t>(n) >= sizeof TmpName) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t old;
    holdEndSignals(&old);
    FdTmp = mkstemp(TmpName);
    TmpExists = FdTmp != -1;
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    return FdTmp;
}

int rewindTmp()
{
    return lseek(FdTmp, 0, SEEK_SET) == -1 ? -1 : 0;
}

void removeTmp()
{
    if (!TmpExists)
        return;
    TmpExists = 0;
    if (unlink(TmpName) == -1 && errno != ENOENT)
        printErrorf(1, "Can't remove tmpfile %s", TmpName);
}

#include "copy.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "diagnostics.hpp"
#include "fifo.hpp"

char TmpName[PATH_MAX];
volatile sig_atomic_t TmpExists = 0;
int FdTmp = -1;
volatile sig_atomic_t Gsig = 0;
int FirstClosed = 0;

// Input gathered into blocks.  The buffer holds a block; reads fill it in
// requests that end at the next readSize boundary, so that no request
// crosses one and the block fills exactly.
struct Gather {
    int fd;
    char *buf;
    int readSize;
    int blockSize;
    int fill;  // bytes gathered for the current block
    int atEnd; // a read has returned end of input
};

static void gatherInit(Gather *g, int fd, char *buf, int readSize, int blockSize)
{
    *g = Gather{fd, buf, readSize, blockSize, 0, 0};
}

static int blockReady(const Gather *g)
{
    return g->atEnd || g->fill == g->blockSize;
}

// Reads once.  Returns the count, 0 at end of input, or -1.
static ssize_t gatherRead(Gather *g)
{
    int want = g->readSize - g->fill % g->readSize;
    ssize_t got;

    do
        got = read(g->fd, g->buf + g->fill, want);
    while (got == -1 && errno == EINTR);
    if (got > 0)
        g->fill += static_cast<int>(got);
    else if (got == 0)
        g->atEnd = 1;
    return got;
}

// Takes the gathered block, a whole one unless the input has ended.
static int takeBlock(Gather *g)
{
    int len = g->fill;

    g->fill = 0;
    return len;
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

    gatherInit(&g, inFd, blockBuf, readSize, blockSize);
    do {
        while (!blockReady(&g)) {
            if (gatherRead(&g) == -1) {
                printError(1, "Read from stdin failed");
                closeQuietly(outFd);
                return PassReadFailed;
            }
        }
        int len = takeBlock(&g);
        if (writeAll(outFd, blockBuf, len) == -1) {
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
    closeQuietly(FdTmp);
    FdTmp = -1;
    removeTmp();
    return result;
}

// Closes the finished recording.  A close that fails may have lost written
// data, so it fails the pass like a failed write.
static long closeTmp(long result)
{
    int fd = FdTmp;

    FdTmp = -1;
    if (close(fd) == -1) {
        printError(1, "Can't write to tmpfile");
        removeTmp();
        return PassTmpFailed;
    }
    return result;
}

// The reader has closed the first opening (and outFd is closed already):
// what was recorded stays, the block that was not delivered included, for
// the next opening.
static long endByClose(long count)
{
    std::string msg = "Expected Pipe(1) close after " + std::to_string(count) + " Bytes";

    printMsg(msg.c_str());
    FirstClosed = 1;
    return closeTmp(count);
}

long cpStreamPipeAndTmp(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                        long *count)
{
    Gather g;
    int gone = 0;

    gatherInit(&g, inFd, blockBuf, readSize, blockSize);
    do {
        while (!gone && !blockReady(&g)) {
            int ready = awaitInputOrClose(inFd, outFd);
            // Once the reader has gone, our end is let go before anything
            // else: while we hold it, a reader that opens again joins this
            // pipe and its stale bytes instead of waiting for the next one.
            if (ready == 0) {
                (void)close(outFd);
                outFd = -1;
                gone = 1;
            } else if (ready == -1 || gatherRead(&g) == -1) {
                printError(1, "Read from stdin failed");
                return dropPass(outFd, PassReadFailed);
            }
        }
        int len = takeBlock(&g);
        // The empty block at end of input records nothing, so the limit
        // cannot refuse it.
        if (len > 0 && *count > TmpLimit) {
            printError(0, "Limit for tempoary file exceeded");
            return dropPass(outFd, PassTmpFailed);
        }
        if (writeAll(FdTmp, blockBuf, len) == -1) {
            printError(1, "Can't write to tmpfile");
            return dropPass(outFd, PassTmpFailed);
        }
        if (gone)
            return endByClose(*count);
        if (writeAll(outFd, blockBuf, len) == -1) {
            if (Gsig == 0) {
                printError(1, "Unexpected pipe(1) close");
                return dropPass(outFd, PassWriteFailed);
            }
            (void)close(outFd);
            return endByClose(*count);
        }
        *count += len;
    } while (!g.atEnd);
    return closeTmp(*count);
}

int createTmp(const char *dir)
{
    int n = snprintf(TmpName, sizeof TmpName, "%s/vellXXXXXX", dir);

    if (n < 0 || static_cast<size_t>(n) >= sizeof TmpName) {
        errno = ENAMETOOLONG;
        return -1;
    }
    FdTmp = mkstemp(TmpName);
    if (FdTmp != -1)
        TmpExists = 1;
    return FdTmp;
}

void removeTmp()
{
    if (!TmpExists)
        return;
    TmpExists = 0;
    if (unlink(TmpName) == -1 && errno != ENOENT) {
        std::string msg = std::string("Can't remove tmpfile ") + TmpName;
        printError(1, msg.c_str());
    }
}

#include "copy.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "diagnostics.hpp"

std::string TmpName;
int FdTmp = -1;
volatile sig_atomic_t Gsig = 0;
int FirstClosed = 0;

// How gathering a block ended.
enum { GatherFailed = -1, GatherAtEnd = 0, GatherFull = 1, GatherReaderGone = 2 };

// Gathers the next block into blockBuf: reads of at most readSize bytes, a
// short read asking next only for the rest of its piece, so that no request
// crosses a readSize boundary and *fill reaches blockSize exactly.  With
// pipeFd >= 0 (the write end of a FIFO), waits for input and for the FIFO's
// last reader to leave at the same time, so that a close is seen while the
// input is slow to come.  *fill holds what was gathered in every case.
static int gatherBlock(int inFd, int readSize, int blockSize, char *blockBuf, int *fill,
                       int pipeFd)
{
    int want = readSize;

    *fill = 0;
    while (*fill < blockSize) {
        if (pipeFd >= 0) {
            struct pollfd pfd[2] = {{inFd, POLLIN, 0}, {pipeFd, 0, 0}};
            if (poll(pfd, 2, -1) == -1) {
                if (errno == EINTR)
                    continue;
                return GatherFailed;
            }
            if (pfd[1].revents & POLLERR)
                return GatherReaderGone;
        }
        ssize_t got = read(inFd, blockBuf + *fill, want);
        if (got == -1) {
            if (errno == EINTR)
                continue;
            return GatherFailed;
        }
        if (got == 0)
            return GatherAtEnd;
        want = got == want ? readSize : want - static_cast<int>(got);
        *fill += static_cast<int>(got);
    }
    return GatherFull;
}

// Writes all len bytes, going on after a partial count or an interruption.
// Returns 0, or -1 with errno set by the write that failed.  A block of zero
// bytes is still handed to write once.
static int writeAll(int fd, const char *buf, int len)
{
    int off = 0;

    do {
        ssize_t n = write(fd, buf + off, len - off);
        if (n == -1) {
            if (errno == EINTR)
                continue;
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
    int fill;
    int more;

    do {
        more = gatherBlock(inFd, readSize, blockSize, blockBuf, &fill, -1);
        if (more == GatherFailed) {
            printError(1, "Read from stdin failed");
            closeQuietly(outFd);
            return PassReadFailed;
        }
        if (writeAll(outFd, blockBuf, fill) == -1) {
            printError(1, "Can't write to pipe");
            closeQuietly(outFd);
            return PassWriteFailed;
        }
        *count += fill;
    } while (more == GatherFull);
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
static long firstClosed(long count)
{
    std::string msg = "Expected Pipe(1) close after " + std::to_string(count) + " Bytes";

    printMsg(msg.c_str());
    FirstClosed = 1;
    return closeTmp(count);
}

long cpStreamPipeAndTmp(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                        long *count)
{
    int fill;
    int more;

    do {
        more = gatherBlock(inFd, readSize, blockSize, blockBuf, &fill, outFd);
        // Once the reader has gone, our end is let go before anything else:
        // while we hold it, a reader that opens again joins this pipe and its
        // stale bytes instead of waiting for the next opening.
        if (more == GatherReaderGone) {
            (void)close(outFd);
            outFd = -1;
        }
        if (more == GatherFailed) {
            printError(1, "Read from stdin failed");
            return dropPass(outFd, PassReadFailed);
        }
        // The empty block at end of input records nothing, so the limit
        // cannot refuse it.
        if (fill > 0 && *count > TmpLimit) {
            printError(0, "Limit for tempoary file exceeded");
            return dropPass(outFd, PassTmpFailed);
        }
        if (writeAll(FdTmp, blockBuf, fill) == -1) {
            printError(1, "Can't write to tmpfile");
            return dropPass(outFd, PassTmpFailed);
        }
        if (more == GatherReaderGone)
            return firstClosed(*count);
        if (writeAll(outFd, blockBuf, fill) == -1) {
            if (Gsig == 0) {
                printError(1, "Unexpected pipe(1) close");
                return dropPass(outFd, PassWriteFailed);
            }
            (void)close(outFd);
            return firstClosed(*count);
        }
        *count += fill;
    } while (more == GatherFull);
    return closeTmp(*count);
}

void removeTmp()
{
    if (unlink(TmpName.c_str()) == -1 && errno != ENOENT) {
        std::string msg = "Can't remove tmpfile " + TmpName;
        printError(1, msg.c_str());
    }
}

#include "copy.hpp"

#include <cerrno>
#include <unistd.h>

#include "diagnostics.hpp"

std::string TmpName;
int FdTmp = -1;
volatile sig_atomic_t Gsig = 0;

// Gathers the next block into blockBuf: reads of at most readSize bytes, a
// short read asking next only for the rest of its piece, so that no request
// crosses a readSize boundary and *fill reaches blockSize exactly.  Returns 1
// when the block is full, 0 at end of input (*fill holds what was gathered,
// perhaps nothing), -1 when a read fails.
static int gatherBlock(int inFd, int readSize, int blockSize, char *blockBuf, int *fill)
{
    int want = readSize;

    *fill = 0;
    while (*fill < blockSize) {
        ssize_t got = read(inFd, blockBuf + *fill, want);
        if (got == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            return 0;
        want = got == want ? readSize : want - static_cast<int>(got);
        *fill += static_cast<int>(got);
    }
    return 1;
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
        more = gatherBlock(inFd, readSize, blockSize, blockBuf, &fill);
        if (more == -1) {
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
    } while (more);
    return *count;
}

// Gives up the first pass: closes both descriptors and removes the recording.
static long dropPass(int outFd, long result)
{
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

long cpStreamPipeAndTmp(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                        long *count)
{
    int fill;
    int more;

    do {
        more = gatherBlock(inFd, readSize, blockSize, blockBuf, &fill);
        if (more == -1) {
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
        if (writeAll(outFd, blockBuf, fill) == -1) {
            if (Gsig == 0) {
                printError(1, "Unexpected pipe(1) close");
                return dropPass(outFd, PassWriteFailed);
            }
            // The reader has closed: the block stays recorded, uncounted,
            // and is sent with the rest to the next opening.
            std::string msg =
                "Expected Pipe(1) close after " + std::to_string(*count) + " Bytes";
            printMsg(msg.c_str());
            (void)close(outFd);
            return closeTmp(*count);
        }
        *count += fill;
    } while (more);
    return closeTmp(*count);
}

void removeTmp()
{
    if (unlink(TmpName.c_str()) == -1 && errno != ENOENT) {
        std::string msg = "Can't remove tmpfile " + TmpName;
        printError(1, msg.c_str());
    }
}

#include "splice.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "copy.hpp"
#include "diagnostics.hpp"
#include "fifo.hpp"
#include "gather.hpp"
#include "system.hpp"
#include "temps.hpp"

int spliceBatch(int inFd, int outFd, int readSize, int blockSize)
{
    long page = sysconf(_SC_PAGESIZE);
    struct stat st;
    off_t at;

    if (page <= 0 || blockSize % page != 0 || readSize < blockSize ||
        fstat(inFd, &st) == -1 || !S_ISREG(st.st_mode) ||
        (at = lseek(inFd, 0, SEEK_CUR)) == -1 || at % page != 0)
        return 0;
    int batch = readSize - readSize % blockSize;
    int size = growPipe(outFd, batch);
    if (size == -1)
        return 0;
    if (size < batch)
        batch = size < blockSize ? blockSize : size - size % blockSize;
    return batch;
}

// Whether a move's failure means the system cannot do it at all, rather
// than that the input or the output failed.
static int refused(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EXDEV;
}

// Whether the file inFd is read to its end, at *off or, with off null, at
// its position.
static int atEnd(int inFd, const off_t *off)
{
    struct stat st;
    off_t at = off ? *off : lseek(inFd, 0, SEEK_CUR);

    return at == -1 || fstat(inFd, &st) == -1 || at >= st.st_size;
}

// Batches from which a full FIFO is waited on: a smaller FIFO drains in
// less time than one wait takes, and its reader would run dry.
static constexpr long PaceFrom = 512L * 1024;

// Moves len bytes into the FIFO, going on after a partial count as writeAll
// does; *moved tells how far it came.  Returns 0 (*moved short of len only
// at end of input), or -1 with errno set.  A move cut short by a full FIFO
// waits for half of it to be free before the next: a reader of small reads
// would otherwise wake vell for every page it frees.
static int spliceAll(int inFd, off_t *off, int outFd, long len, long *moved)
{
    for (*moved = 0; *moved < len;) {
        size_t want = static_cast<size_t>(len - *moved);
        ssize_t n = spliceToPipe(inFd, off, outFd, want);
        if (n == -1)
            return -1;
        if (n == 0)
            break;
        *moved += n;
        if (static_cast<size_t>(n) < want && len >= PaceFrom && !atEnd(inFd, off) &&
            awaitPipeRoom(outFd, static_cast<int>(len / 2)) == -1)
            return -1;
    }
    return 0;
}

// Appends len bytes of inFd, from its position, to the recording: in the
// kernel while it can, else through buf.  *copied tells how far it came.
// Returns 0 (*copied short of len only at end of input), or -1.
static int recordRange(int inFd, long len, char *buf, int *inKernel, long *copied)
{
    for (*copied = 0; *copied < len;) {
        size_t left = static_cast<size_t>(len - *copied);
        ssize_t n;
        if (*inKernel) {
            n = copyRange(inFd, FdTmp, left);
            if (n == -1 && refused(errno)) {
                *inKernel = 0; // another file system, say: go through buf
                continue;
            }
        } else if ((n = read(inFd, buf, left)) > 0 &&
                   writeAll(FdTmp, buf, static_cast<int>(n)) == -1) {
            return -1;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? 0 : -1;
        *copied += n;
    }
    return 0;
}

// Records the next batch, as many blocks of it as the limit lets in, or
// none once the recording has stopped; *at is where the batch begins (-1
// when nothing was recorded) and *len its size, shorter at end of input.
// The limit counts what the reader of outFd has taken.  Returns 0, or -1
// with the cause reported.
static int recordBatch(int inFd, int outFd, int blockSize, long *recorded, char *buf,
                       int *inKernel, off_t *at, long *len)
{
    long taken = RecordingStopped ? 0 : takenOf(*recorded, outFd);

    if (!RecordingStopped && taken > TmpLimit)
        stopRecording(0);
    if (RecordingStopped)
        return 0;
    long room = ((TmpLimit - taken) / blockSize + 1) * blockSize;
    if (room < *len)
        *len = room;
    if ((*at = lseek(inFd, 0, SEEK_CUR)) == -1) {
        printError(1, "Read from stdin failed");
        return -1;
    }
    if (recordRange(inFd, *len, buf, inKernel, len) == -1) {
        // The recording stops; what was taken of the input goes on to the
        // FIFO all the same.
        int err = errno;
        off_t now = lseek(inFd, 0, SEEK_CUR);
        *len = now - *at;
        stopRecording(err);
        if (now == -1) {
            printError(1, "Read from stdin failed");
            return -1;
        }
        return 0;
    }
    *recorded += *len;
    return 0;
}

// Takes back a batch that was recorded but that the FIFO refused: the
// input and the recording go back to where the batch began.
static int unrecord(int inFd, off_t at, long len, long *recorded)
{
    if (!RecordingStopped)
        *recorded -= len;
    if (lseek(inFd, at, SEEK_SET) == -1 ||
        (!RecordingStopped && (ftruncate(FdTmp, *recorded) == -1 ||
                               lseek(FdTmp, *recorded, SEEK_SET) == -1))) {
        printError(1, "Can't write to tmpfile");
        return -1;
    }
    return 0;
}

long spliceBlocks(int inFd, int *outFd, int batch, int blockSize, long *count,
                  long *recorded, char *buf)
{
    int inKernel = 1;

    for (int first = 1;; first = 0) {
        long want = batch, moved;
        off_t at = -1;
        if (recorded && recordBatch(inFd, *outFd, blockSize, recorded, buf, &inKernel,
                                    &at, &want) == -1)
            return PassTmpFailed;
        int r = spliceAll(inFd, at >= 0 ? &at : nullptr, *outFd, want, &moved);
        int err = errno;
        if (r == -1 && first && moved == 0 && refused(err)) {
            if (at >= 0 && unrecord(inFd, at, want, recorded) == -1)
                return PassTmpFailed;
            return SpliceRefused;
        }
        *count += r == -1 ? moved - moved % blockSize : moved;
        if (r == -1 && err == EPIPE && recorded) {
            // The reader's close: the recording has it all, unless a reader
            // joined that pipe before vell let go of it.
            int cut = letGoPipe(*outFd, PassOpening);
            *outFd = -1;
            FirstMissed = 1;
            return cut ? PassWriteFailed : *count;
        }
        if (r == -1) {
            errno = err;
            printError(1,
                       err == EPIPE ? "Can't write to pipe" : "Read from stdin failed");
            return err == EPIPE ? PassWriteFailed : PassReadFailed;
        }
        // A short move, or nothing left to record: the input has ended.
        if (moved < want || want == 0)
            return *count;
    }
}

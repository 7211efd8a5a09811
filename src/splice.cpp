#include "splice.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "blocks.hpp"
#include "diagnostics.hpp"
#include "recording.hpp"
#include "system.hpp"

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

// The part of the batch that must be free in the FIFO before the next
// move: enough that a reader of small reads wakes vell once per many
// pages, little enough that the FIFO stays nearly full.  A sixteenth
// measured faster for such a reader than half, which let the FIFO swing
// between full and half full, at the same CPU.
static constexpr long PaceRoom = 16;

// The ticks of 100 us a wait for that room may take.  A reader that needs
// longer (below about 160 MB/s) costs fewer wakeups in the kernel's own
// wait, one per read it makes: the rest of the batch is left to that.
static constexpr int PaceTicks = 4;

// Moves len bytes into the FIFO, going on after a partial count as writeAll
// does; *moved tells how far it came.  Returns 0 (*moved short of len only
// at end of input), or -1 with errno set.  A move cut short by a full FIFO
// waits for len / PaceRoom of it to be free before the next: a fast reader
// of small reads would otherwise wake vell for every page it frees.
static int spliceAll(int inFd, off_t *off, int outFd, long len, long *moved)
{
    int pace = len >= PaceFrom;

    for (*moved = 0; *moved < len;) {
        size_t want = static_cast<size_t>(len - *moved);
        ssize_t n = spliceToPipe(inFd, off, outFd, want);
        if (n == -1)
            return -1;
        if (n == 0)
            break;
        *moved += n;
        if (static_cast<size_t>(n) < want && pace && !atEnd(inFd, off)) {
            pace = awaitPipeRoom(outFd, static_cast<int>(len / PaceRoom), PaceTicks);
            if (pace == -1)
                return -1;
        }
    }
    return 0;
}

long spliceBlocks(int inFd, int outFd, int batch, int blockSize, long *count,
                  long *recorded, char *buf)
{
    for (int first = 1;; first = 0) {
        long want = batch, moved;
        off_t at = -1;
        if (recorded &&
            appendRange(inFd, outFd, blockSize, buf, recorded, &at, &want) == -1)
            return PassTmpFailed;
        int r = spliceAll(inFd, at >= 0 ? &at : nullptr, outFd, want, &moved);
        int err = errno;
        if (r == -1 && first && moved == 0 && cannotMove(err)) {
            if (at >= 0 && takeBack(inFd, at, want, recorded) == -1)
                return PassTmpFailed;
            return SpliceRefused;
        }
        *count += r == -1 ? moved - moved % blockSize : moved;
        // The reader's close: the recording has it all.
        if (r == -1 && err == EPIPE && recorded)
            return SpliceClosed;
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

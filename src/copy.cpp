#include "copy.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "fifo.hpp"
#include "recording.hpp"
#include "signals.hpp"
#include "splice.hpp"
#include "system.hpp"

int FirstClosed = 0;
int FirstMissed = 0;
int PassOpening = 1;

// With reads above the block, a FIFO that holds one read keeps its reader
// busy while the next is taken; as near as the system allows, and never a
// failure.
static void growForReads(int outFd, int readSize, int blockSize)
{
    if (readSize > blockSize)
        (void)growPipe(outFd, readSize);
}

// The block copier's loop.  With closeServed, a write that meets the
// reader's close ends the pass with PassClosed, no line, outFd open.
static long copyBlocks(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                       long *count, int closeServed)
{
    Gather g;
    int ok = gatherInit(&g, inFd, blockBuf, readSize, blockSize) == 0;

    growForReads(outFd, readSize, blockSize);
    do {
        while (ok && !blockReady(&g))
            ok = gatherRead(&g, INT_MAX) != -1;
        if (!ok) {
            printError(1, "Read from stdin failed");
            dropPipe(outFd);
            return PassReadFailed;
        }
        int len;
        const char *block = takeBlock(&g, &len);
        if (writeAll(outFd, block, len) == -1) {
            if (closeServed && errno == EPIPE)
                return PassClosed;
            if (!failedByHandler(errno))
                printError(1, "Can't write to pipe");
            dropPipe(outFd);
            return PassWriteFailed;
        }
        *count += len;
    } while (!gatherEnded(&g));
    return *count;
}

long cpStreamPipe(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                  long *count)
{
    int batch = spliceBatch(inFd, outFd, readSize, blockSize);
    if (batch > 0) {
        long r = spliceBlocks(inFd, outFd, batch, blockSize, count, nullptr, blockBuf);
        if (r != SpliceRefused) {
            if (r < 0)
                dropPipe(outFd);
            return r;
        }
    }
    return copyBlocks(inFd, outFd, readSize, blockSize, blockBuf, count, 0);
}

long cpRecording(int outFd, int readSize, int blockSize, char *blockBuf, long *count)
{
    if (rewindRecording() == -1) {
        printError(1, "Read from stdin failed");
        dropPipe(outFd);
        return PassReadFailed;
    }
    return copyBlocks(FdTmp, outFd, readSize, blockSize, blockBuf, count, 1);
}

// Gives up the first pass: closes the FIFO (unless already closed, -1)
// and the recording, and removes it.
static long dropPass(int outFd, long result)
{
    if (outFd >= 0)
        dropPipe(outFd);
    discardRecording();
    return result;
}

static long readFailed(int outFd)
{
    printError(1, "Read from stdin failed");
    return dropPass(outFd, PassReadFailed);
}

// Whether a read of fd can wait for input, so that the reader's close must
// be watched for while it does.  Files and disks never keep a read waiting.
static int readsMayWait(int fd)
{
    struct stat st;

    return fstat(fd, &st) == -1 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// The reader has closed the first opening: our end is let go at once,
// counting what the reader left unread in the pipe.  A reader that came
// back to that pipe before, or joined it beside the first, reads the
// stream from its middle, and nothing can mend that.  Returns -1 for such
// a cut, with the cause reported; else 0.
static int letGo(int *outFd, long *undelivered)
{
    long left = unreadBytes(*outFd);

    *undelivered += left < 0 ? 1 : left;
    int cut = letGoPipe(*outFd, PassOpening);
    *outFd = -1;
    return cut ? -1 : 0;
}

// Sends a recorded block to the first opening while it reads; from its
// close on, the block counts as one it did not get.  Returns 0, or a
// failed pass's result with the cause reported.
static long deliverBlock(const char *block, int len, int *outFd, long *count,
                         long *undelivered)
{
    if (*outFd >= 0 && writeAll(*outFd, block, len) == -1) {
        if (errno != EPIPE && !failedByHandler(errno))
            printError(1, "Unexpected pipe(1) close");
        if (errno != EPIPE)
            return PassWriteFailed;
        if (letGo(outFd, undelivered) == -1)
            return PassWriteFailed;
    } else if (*outFd >= 0) {
        *count += len;
    }
    if (*outFd < 0)
        *undelivered += len;
    return 0;
}

// Ends the first pass: after the reader's close, the line that says so, or
// the failure when the recording had already stopped, at the limit or
// refusing a block.
static long endFirstPass(int outFd, long *count)
{
    // Nothing could serve another opening: the reader was cut off.
    if (outFd < 0 && RecordingStopped)
        return dropPass(outFd, PassCutOff);
    if (outFd < 0) {
        printMsgf("Expected Pipe(%d) close after %ld Bytes", PassOpening, *count);
        FirstClosed = 1;
    }
    return *count;
}

// The first pass on the splice path, where the input allows it.  Returns
// SpliceRefused where it does not, else the pass's result.
static long splicePass(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                       long *count, long *recorded)
{
    int batch = spliceBatch(inFd, outFd, readSize, blockSize);
    long undelivered = 0;

    if (batch <= 0)
        return SpliceRefused;
    long r = spliceBlocks(inFd, outFd, batch, blockSize, count, recorded, blockBuf);
    if (r == SpliceClosed) {
        // Everything taken from the input is recorded, some not sent.
        FirstMissed = 1;
        r = letGo(&outFd, &undelivered) == -1 ? PassWriteFailed : *count;
    }
    if (r == SpliceRefused)
        return r;
    return r < 0 ? dropPass(outFd, r) : endFirstPass(outFd, count);
}

long cpStreamPipeAndTmp(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                        long *count)
{
    Gather g;
    long recorded = *count; // bytes in the recording, counted as *count is
    long undelivered = 0;   // bytes taken after the reader's close
    long avail = readsMayWait(inFd) ? 0 : LONG_MAX;
    long r = splicePass(inFd, outFd, readSize, blockSize, blockBuf, count, &recorded);

    if (r != SpliceRefused)
        return r;
    if (gatherInit(&g, inFd, blockBuf, readSize, blockSize) == -1)
        return readFailed(outFd);
    growForReads(outFd, readSize, blockSize);
    do {
        while (!blockReady(&g)) {
            // Wait for input or the reader's close once per batch: what
            // the wait finds there is read without another.
            if (outFd >= 0 && avail <= 0) {
                int ready = awaitInputOrClose(inFd, outFd, &avail);
                if (ready == -1)
                    return readFailed(outFd);
                // Once the reader has gone, our end is let go (outFd -1)
                // before anything else; then the block under way is
                // completed for the recording.
                if (ready == 0) {
                    if (letGo(&outFd, &undelivered) == -1)
                        return dropPass(outFd, PassWriteFailed);
                    if (RecordingStopped)
                        break;
                    continue;
                }
            }
            ssize_t got = gatherRead(&g, outFd < 0 ? blockMissing(&g) : INT_MAX);
            if (got == -1)
                return readFailed(outFd);
            avail -= got;
        }
        int len;
        const char *block = takeBlock(&g, &len);
        appendRecording(block, len, outFd, &recorded);
        r = deliverBlock(block, len, &outFd, count, &undelivered);
        if (r < 0)
            return dropPass(outFd, r);
    } while (!gatherEnded(&g) &&
             !(outFd < 0 && (gatherHeld(&g) == 0 || RecordingStopped)));
    // The reader may have closed after it had everything: a close seen while
    // input was awaited, and then the end of the input.
    FirstMissed =
        outFd < 0 && (undelivered > 0 || !gatherEnded(&g) || gatherHeld(&g) != 0);
    return endFirstPass(outFd, count);
}

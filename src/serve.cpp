#include "serve.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "consumer.hpp"
#include "copy.hpp"
#include "diagnostics.hpp"
#include "fifo.hpp"
#include "private.hpp"
#include "recording.hpp"
#include "replay.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"

// Why no further opening can be served, once that is so; empty before.
static char Cause[160];

// A pass of opening n failed for a reason of vell's own, its cause
// written.
[[noreturn]] static void passFailedAt(int n)
{
    if (OpenedTwice)
        printError(0, "The consumer opened the FIFO again before it closed it");
    fatal(0, "Error copying stdout to pipe(%d) and tmpfile (close expected)", n);
}

// No further opening can be served: the path goes first, so that a
// reopening fails at once in the consumer's own words.  An opening that
// had begun on the FIFO held for it is one that nothing serves: the run
// fails, the consumer terminated first.
static void cannotServe(const char *format, ...) VELL_PRINTF(1, 2);
static void cannotServe(const char *format, ...)
{
    va_list ap;

    va_start(ap, format);
    // The analyzer cannot see that ap was started.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int n = Cause[0] == '\0' ? vsnprintf(Cause, sizeof Cause, format, ap) : 0;
    (void)n;
    va_end(ap);
    if (stopServing())
        fatal(0, "Can't serve a reopening: %s", Cause);
}

// The recording stopped: past its limit, or refused.
static void recordingStopped()
{
    if (RecordingErrno != 0)
        cannotServe("the recording failed: %s", strerror(RecordingErrno));
    else
        cannotServe("the recording stopped at %ld bytes", TmpLimit);
}

// The consumer decides the end: its status, and, where vell could serve no
// further opening and the consumer failed, why, since vell cannot see an
// opening that failed.
[[noreturn]] static void endServing()
{
    holdStream(-1);
    if (awaitEndOrOpening())
        fatal(0, "Can't serve a reopening: %s", Cause[0] ? Cause : "none is served");
    int status = reapedStatus();
    releaseHold();
    if (status != 0 && Cause[0] != '\0')
        printErrorf(0, "Can't serve a reopening: %s", Cause);
    exit(status);
}

// Lets go of opening n's pipe after its reader's close, or at the end of
// the input (the reader then gets its end of file).
static void letGo(int n, int pipeFd)
{
    serveFd(-1);
    holdStream(-1);
    if (letGoPipe(pipeFd, n))
        passFailedAt(n);
}

// Sends opening n the recording from its start.  Returns 1 when the
// reader closed during it, else 0.
static int replay(int n, int pipeFd, int readSize, int blockSize, char *buf, long *count)
{
    long r = cpRecording(pipeFd, readSize, blockSize, buf, count);

    if (r == PassClosed) {
        printMsgf("Expected Pipe(%d) close after %ld Bytes", n, *count);
        letGo(n, pipeFd);
        return 1;
    }
    if (r < 0 || pipeCut(n))
        passFailedAt(n);
    printMsgf("p(%d): Bytes written from  tmpfile: %ld", n, *count);
    return 0;
}

// Feeds opening n (pipeFd): from byte 0, the recording, then the rest of
// the input, recorded, until the reader closes or the input ends.
static void feed(int n, int pipeFd, int readSize, int blockSize, char *buf)
{
    long count = 0;

    PassOpening = n;
    FirstClosed = 0;
    serveFd(pipeFd);
    // The next opening may have come already, before SIGIO could tell it.
    if (nextOpened() && readerGone(pipeFd) == 0) {
        noteOpenedTwice();
        passFailedAt(n);
    }
    if (n > 1 && replay(n, pipeFd, readSize, blockSize, buf, &count))
        return;
    long before = count;
    long r = cpStreamPipeAndTmp(STDIN_FILENO, pipeFd, readSize, blockSize, buf, &count);
    if (r == PassCutOff || FirstClosed) {
        serveFd(-1);
        holdStream(-1);
    }
    if (r == PassCutOff) {
        recordingStopped();
        return;
    }
    if (r < 0 || OpenedTwice)
        passFailedAt(n);
    if (n == 1)
        printMsgf("Bytes written to tmpfile: %ld", count);
    else if (!FirstClosed)
        printMsgf("p(%d): Bytes written from  stdin: %ld", n, count - before);
    if (FirstClosed)
        return;
    // Two openings that came at once, both before the FIFO that takes the
    // name for the next could: the consumer would read the stream split.
    if (openingsOf(ConsumerPid, pipeFd) > 1)
        noteOpenedTwice();
    if (OpenedTwice)
        passFailedAt(n);
    letGo(n, pipeFd);
    if (RecordingStopped)
        recordingStopped();
}

void prepareServedRecording(int blockSize)
{
    // Reached through its descriptor alone, it leaves nothing behind
    // whatever ends vell.  A TMPDIR that cannot hold it stops it at once:
    // the first opening is served, and no other.
    if (createRecording(tmpDir()) == -1 || tryRecording(blockSize) == -1)
        stopRecording(errno);
    else
        unlinkRecording();
}

void serveRun(int pipeFd, int readSize, int blockSize, char *copyBuf)
{
    const char *fifo = tempName(TempFifo);

    for (int n = 1;; n++) {
        // The name holds a FIFO of its own for the next opening already.
        if (RecordingStopped)
            recordingStopped();
        feed(n, pipeFd, readSize, blockSize, copyBuf);
        if (Cause[0] != '\0')
            endServing();
        // The next opening, awaited until the consumer ends, or for -w.
        pipeFd = awaitPrivateOpening(n + 1, Wwait);
        if (pipeFd == -1 && ConsumerGone)
            endServing();
        if (pipeFd == -1) {
            cannotServe("no reopening within %d s", Wwait);
            endServing();
        }
        (void)watchPipe(pipeFd, fifo);
    }
}

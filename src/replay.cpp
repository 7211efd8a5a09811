#include "replay.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "consumer.hpp"
#include "copy.hpp"
#include "diagnostics.hpp"
#include "fifo.hpp"
#include "replace.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"

int Pwait = 1800;
int Wwait = 0;

void prepareRecording(int blockSize)
{
    // Made, and found writable, before any consumer is connected.
    if (atexit(removeTemporaries) != 0 || createTmp(tmpDir()) == -1 ||
        tryTmp(blockSize) == -1)
        fatal(1, "Can't create tmpfile");
}

// The path stays as it is: says so, once, before the first block, and
// watches the FIFO for a reader that closes and comes back to the old
// pipe, which nothing could then serve.
static void leavePath(const char *fifoName)
{
    RejoinWatch = watchFifo(fifoName, WatchOpens | WatchCloses | WatchOwnClose);
    printErrorf(0, "Can't give the reopening a FIFO of its own: %s%s", replaceFailure(),
                RejoinWatch == -1 ? "; a reopen at once cannot be noticed" : "");
}

// Arms the alarm's line for the wait of -w: no second opening in time ends
// the run as it would have ended without -f.
static void prepareReopenWait(long delivered)
{
    (void)snprintf(AlarmLine, sizeof AlarmLine,
                   "No second opening within %d s; the first received %s%ld bytes%s\n",
                   Wwait, FirstMissed ? "" : "all ", delivered,
                   FirstMissed ? " before its close" : "");
    AlarmStatus = FirstMissed ? 1 : 0;
}

// The first pass: standard input to the first opening, recorded.  Returns
// whether a second opening can be served.
static int firstPass(int pipeFd, int readSize, int blockSize, char *copyBuf,
                     long *byteCount)
{
    if (cpStreamPipeAndTmp(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf,
                           byteCount) < 0)
        fatal(0, "Error copying stdout to pipe(1) and tmpfile (close expected)");
    if (RecordingStopped) {
        // The input ended after the recording had stopped (past its limit,
        // or refused): the first opening has had it all.
        printMsgf("Bytes written: %ld", *byteCount);
        (void)close(pipeFd);
        return 0;
    }
    printMsgf("Bytes written to tmpfile: %ld", *byteCount);
    return 1;
}

// A pass of the second opening failed: the copier has written its cause.
[[noreturn]] static void secondPassFailed(long result, const char *line)
{
    printError(1, line);
    passFailed(result);
}

// The second opening: the recording from its start, then the rest of the
// input.
static void secondPass(int pipeFd, int readSize, int blockSize, char *copyBuf,
                       long *byteCount)
{
    long r;

    *byteCount = 0;
    if (rewindTmp() == -1)
        fatal(1, "p(2): Can't open tmpfile");
    if ((r = cpStreamPipe(FdTmp, pipeFd, readSize, blockSize, copyBuf, byteCount)) < 0)
        secondPassFailed(r, "Error copying tmpfile to pipe(2)");
    printMsgf("p(2): Bytes written from  tmpfile: %ld", *byteCount);
    discardTmp();

    *byteCount = 0;
    if ((r = cpStreamPipe(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf,
                          byteCount)) < 0)
        secondPassFailed(r, "Error copying input to pipe(2)");
    printMsgf("p(2): Bytes written from  stdin: %ld", *byteCount);
    (void)close(pipeFd);
}

int replayRun(const char *fifoName, int pipeFd, int readSize, int blockSize,
              char *copyBuf, long *byteCount)
{
    struct stat fresh, id;
    int replaced;

    // Later openings of the path reach a FIFO of their own, never this pipe
    // and what its first reader left unread.  Where that cannot be done,
    // the path stays as it is and the first reader's close is waited for;
    // a consumer's private FIFO can always be replaced, and is held for
    // its reopening from now on.
    replaced = replaceFifo(fifoName, pipeFd, &fresh) == 0;
    if (consumerStarted() && !replaced)
        fatal(0, "Can't give the reopening a FIFO of its own: %s", replaceFailure());
    if (consumerStarted())
        prepareOpening(fifoName);
    if (!replaced)
        leavePath(fifoName);
    if (!firstPass(pipeFd, readSize, blockSize, copyBuf, byteCount))
        return 0;
    if (!FirstClosed && replaced) {
        (void)close(pipeFd); // the reader gets its end of file
        holdStream(-1);
    } else if (!FirstClosed) {
        int r = awaitFirstClose(pipeFd, Pwait, RejoinWatch);
        RejoinWatch = -1;
        if (r == -2)
            fatal(0, "%s", Rejoined);
        if (r == -1)
            fatal(1, "Can't wait for pipe(1) close");
    }
    if (RejoinWatch >= 0)
        (void)close(RejoinWatch);
    RejoinWatch = -1;

    if (Wwait > 0)
        prepareReopenWait(*byteCount);
    RecordingKept = 1;
    pipeFd = openForConsumer(fifoName, "2", Wwait > 0 ? Wwait : Pwait,
                             replaced ? &fresh : nullptr, &id);
    RecordingKept = 0;
    AlarmLine[0] = '\0';
    // Bytes there before any were written are the first pipe's, met again.
    if (!replaced && unreadBytes(pipeFd) > 0)
        fatal(0, "%s", Rejoined);
    secondPass(pipeFd, readSize, blockSize, copyBuf, byteCount);
    return 0;
}

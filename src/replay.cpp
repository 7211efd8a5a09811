// The replay run of -f, told in five lines:
// - the first opening is fed standard input, every block recorded;
// - the path gets a FIFO of its own for the second opening, or, where it
//   cannot, is left as it is and the pipe's watch tells a reader that joins;
// - the first reader's close ends the pass; the second opening gets the
//   recording from byte 0, then the rest of standard input, unrecorded.
#include "replay.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "copy.hpp"
#include "diagnostics.hpp"
#include "fifo.hpp"
#include "recording.hpp"
#include "replace.hpp"
#include "signals.hpp"
#include "temps.hpp"

int Pwait = 1800;
int Wwait = 0;

void prepareRecording(int blockSize)
{
    // Made, and found writable, before any consumer is connected.
    if (atexit(removeTemporaries) != 0 || createRecording(tmpDir()) == -1 ||
        tryRecording(blockSize) == -1)
        fatal(1, "Can't create tmpfile");
}

// Whether the path is left as it is for the reopening, the notice given.
static int Left = 0;

// The path cannot be given a FIFO of its own: a reopening could then join
// the pipe being written, which only a watch can tell.  Says so, once, and
// leaves the path as it is; where nothing watches, ends the run.
static void leavePath(int watched)
{
    if (!watched)
        fatal(0, "Can't give the reopening a FIFO of its own: %s", replaceFailure());
    if (!Left)
        printErrorf(0, "Can't give the reopening a FIFO of its own: %s",
                    replaceFailure());
    Left = 1;
}

void prepareReplay(const char *fifoName)
{
    struct stat st;

    // A path that names nothing yet is for the opening to report.
    if (stat(fifoName, &st) == 0 && canReplace(fifoName) == -1)
        leavePath(haveWatch());
}

// Right after the opening pipeFd: a FIFO of its own for the next opening,
// or, where the path must stay (or the replacement failed), the path as it
// is.  Returns whether the path was replaced.
static int replaceForNext(const char *fifoName, int pipeFd, struct stat *fresh)
{
    if (!Left && replaceFifo(fifoName, pipeFd, fresh) == 0)
        return 1;
    leavePath(pipeWatched());
    return 0;
}

// A reader joined a pipe in the middle of the stream, as the line before
// says: the pass fails.
[[noreturn]] static void cutFailed(const char *line)
{
    fatal(0, "%s", line);
}

static const char *const FirstFailed =
    "Error copying stdout to pipe(1) and tmpfile (close expected)";

// The wait for the second opening begins: a time-out keeps the recording,
// and under -w no second opening in time ends the run as it would have
// ended without -f.
static void awaitReopening(long delivered)
{
    char line[160] = "";

    if (Wwait > 0)
        (void)snprintf(
            line, sizeof line,
            "No second opening within %d s; the first received %s%ld bytes%s\n", Wwait,
            FirstMissed ? "" : "all ", delivered, FirstMissed ? " before its close" : "");
    awaitSecondOpening(1, line, FirstMissed ? 1 : 0);
}

// The first pass: standard input to the first opening, recorded.  Returns
// whether a second opening can be served.
static int firstPass(int pipeFd, int readSize, int blockSize, char *copyBuf,
                     long *byteCount)
{
    long r =
        cpStreamPipeAndTmp(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf, byteCount);
    if (r == PassCutOff)
        reportRecordingStop();
    if (r < 0)
        fatal(0, "%s", FirstFailed);
    if (RecordingStopped) {
        // The input ended after the recording had stopped (past its limit,
        // or refused): the first opening has had it all.
        if (letGoPipe(pipeFd, 1))
            cutFailed(FirstFailed);
        printMsgf("Bytes written: %ld", *byteCount);
        return 0;
    }
    printMsgf("Bytes written to tmpfile: %ld", *byteCount);
    return 1;
}

// A pass of the second opening failed: the copier has written its cause.
[[noreturn]] static void secondPassFailed(const char *line)
{
    fatal(1, "%s", line);
}

// The second opening: the recording from its start, then the rest of the
// input.
static void secondPass(int pipeFd, int readSize, int blockSize, char *copyBuf,
                       long *byteCount)
{
    *byteCount = 0;
    if (rewindRecording() == -1)
        fatal(1, "p(2): Can't open tmpfile");
    if (cpStreamPipe(FdTmp, pipeFd, readSize, blockSize, copyBuf, byteCount) < 0)
        secondPassFailed("Error copying tmpfile to pipe(2)");
    if (pipeCut(2))
        cutFailed("Error copying tmpfile to pipe(2)");
    printMsgf("p(2): Bytes written from  tmpfile: %ld", *byteCount);
    discardRecording();

    *byteCount = 0;
    if (cpStreamPipe(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf, byteCount) < 0)
        secondPassFailed("Error copying input to pipe(2)");
    if (letGoPipe(pipeFd, 2))
        cutFailed("Error copying input to pipe(2)");
    printMsgf("p(2): Bytes written from  stdin: %ld", *byteCount);
}

int replayRun(const char *fifoName, int pipeFd, int readSize, int blockSize,
              char *copyBuf)
{
    struct stat fresh, id;
    long byteCount = 0;

    // Later openings of the path reach a FIFO of their own, never this pipe
    // and what its first reader left unread.
    int replaced = replaceForNext(fifoName, pipeFd, &fresh);
    if (!firstPass(pipeFd, readSize, blockSize, copyBuf, &byteCount))
        return 0;
    if (!FirstClosed && replaced) {
        if (letGoPipe(pipeFd, 1)) // the reader gets its end of file
            cutFailed(FirstFailed);
    } else if (!FirstClosed) {
        int r = awaitFirstClose(pipeFd, Pwait);
        if (r == 1)
            cutFailed(FirstFailed);
        if (r == -1)
            fatal(1, "Can't wait for pipe(1) close");
    }

    awaitReopening(byteCount);
    pipeFd = openFifo(fifoName, 2, Wwait > 0 ? Wwait : Pwait, replaced ? &fresh : nullptr,
                      &id);
    awaitSecondOpening(0, "", 1);
    (void)watchPipe(pipeFd, fifoName);
    if (!replaced && metFirstPipe(pipeFd))
        cutFailed(FirstFailed);
    // A third opening meets a FIFO that nothing writes, never this pipe.
    if (replaced)
        (void)replaceForNext(fifoName, pipeFd, &fresh);
    secondPass(pipeFd, readSize, blockSize, copyBuf, &byteCount);
    return 0;
}

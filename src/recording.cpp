#include "recording.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "blocks.hpp"
#include "diagnostics.hpp"
#include "fifo.hpp"
#include "system.hpp"
#include "temps.hpp"

char *const TmpName = tempName(TempRecording);
int FdTmp = -1;
int RecordingStopped = 0;
int RecordingErrno = 0;

// Whether a range can still be copied file to file in the kernel.
static int InKernel = 1;

int createRecording(const char *dir)
{
    if (tempPath(TempRecording, dir, "vellXXXXXX") == -1)
        return -1;
    FdTmp = makeTempFile(TempRecording);
    return FdTmp;
}

int tryRecording(int size)
{
    int rc = posix_fallocate(FdTmp, 0, size);

    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return ftruncate(FdTmp, 0);
}

long takenOf(long sent, int outFd)
{
    if (sent <= TmpLimit || outFd < 0 || !pipeGrown(outFd))
        return sent;
    long unread = unreadBytes(outFd);
    return unread > 0 ? sent - unread : sent;
}

void appendRecording(const char *block, int len, int outFd, long *recorded)
{
    if (RecordingStopped)
        return;
    if (outFd >= 0 && len > 0 && takenOf(*recorded, outFd) > TmpLimit)
        stopRecording(0);
    else if (writeAll(FdTmp, block, len) == -1)
        stopRecording(errno);
    else
        *recorded += len;
}

// Copies len bytes of inFd, from its position, to the recording: in the
// kernel while it can, else through buf.  *copied tells how far it came.
// Returns 0 (*copied short of len only at end of input), or -1.
static int copyToRecording(int inFd, long len, char *buf, long *copied)
{
    for (*copied = 0; *copied < len;) {
        size_t left = static_cast<size_t>(len - *copied);
        ssize_t n;
        if (InKernel) {
            n = copyRange(inFd, FdTmp, left);
            if (n == -1 && cannotMove(errno)) {
                InKernel = 0; // another file system, say: go through buf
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

int appendRange(int inFd, int outFd, int blockSize, char *buf, long *recorded, off_t *at,
                long *len)
{
    long taken = RecordingStopped ? 0 : takenOf(*recorded, outFd);

    *at = -1;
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
    if (copyToRecording(inFd, *len, buf, len) == -1) {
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

int takeBack(int inFd, off_t at, long len, long *recorded)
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

void stopRecording(int err)
{
    discardRecording();
    RecordingStopped = 1;
    RecordingErrno = err;
    removeTemp(TempFifo);
}

void reportRecordingStop()
{
    errno = RecordingErrno;
    printError(RecordingErrno != 0, RecordingErrno ? "Can't write to tmpfile"
                                                   : "Limit for tempoary file exceeded");
}

int rewindRecording()
{
    return lseek(FdTmp, 0, SEEK_SET) == -1 ? -1 : 0;
}

void unlinkRecording()
{
    removeTemp(TempRecording);
}

void discardRecording()
{
    if (FdTmp >= 0) {
        int saved = errno;
        (void)close(FdTmp);
        errno = saved;
    }
    FdTmp = -1;
    unlinkRecording();
}

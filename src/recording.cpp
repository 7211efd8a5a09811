#include "recording.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "io.hpp"
#include "system.hpp"
#include "temps.hpp"
#include "texts.hpp"

int createRecording(Recording *r, const char *dir)
{
    *r = Recording{};
    if (tempPath(TempRecording, dir, "vellXXXXXX") == -1)
        return -1;
    r->fd = makeTempFile(TempRecording);
    return r->fd;
}

int createUnnamedRecording(Recording *r, const char *dir)
{
    *r = Recording{};
    r->fd = openUnnamed(dir);
    if (r->fd != -1 || createRecording(r, dir) == -1)
        return r->fd;
    unlinkRecording();
    return r->fd;
}

int createKeepableRecording(Recording *r, const char *dir)
{
    *r = Recording{};
    r->fd = openUnnamed(dir);
    if (r->fd == -1)
        return createRecording(r, dir);
    r->unnamed = 1;
    return r->fd;
}

int keepRecording(Recording *r, const char *dir)
{
    keepRecordingAtExit();
    if (!r->unnamed || r->fd == -1)
        return 0;
    // A fresh name, taken and let go, is linked to: linkat never replaces
    // a file that another made there meanwhile (EEXIST), and then another
    // name is tried.
    for (int tries = 0; tries < 16; tries++) {
        int fd;
        if (tempPath(TempRecording, dir, "vellXXXXXX") == -1 ||
            (fd = makeTempFile(TempRecording)) == -1)
            return -1;
        (void)close(fd);
        if (unlink(tempName(TempRecording)) == -1)
            return -1;
        noteTemp(TempRecording, 0);
        if (linkUnnamed(r->fd, tempName(TempRecording)) == 0) {
            noteTemp(TempRecording, 1);
            r->unnamed = 0;
            return 0;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

int tryRecording(Recording *r, int size)
{
    return reserveSpace(r->fd, size);
}

int pastLimit(const Recording *r, int64_t taken)
{
    return r->limit > 0 && taken > r->limit;
}

void appendRecording(Recording *r, const char *block, int len, int64_t taken)
{
    if (r->stopped)
        return;
    if (len > 0 && pastLimit(r, taken))
        stopRecording(r, 0);
    else if (writeAll(r->fd, block, len) == -1)
        stopRecording(r, errno);
    else
        r->size += len;
}

// Copies len bytes of inFd, from its position, to the recording: in the
// kernel while it can, else through buf.  *copied tells how far it came.
// Returns 0 (*copied short of len only at end of input), or -1.
static int copyToRecording(Recording *r, int inFd, int64_t len, char *buf,
                           int64_t *copied)
{
    for (*copied = 0; *copied < len;) {
        size_t left = static_cast<size_t>(len - *copied);
        ssize_t n;
        if (r->inKernel) {
            n = copyRange(inFd, r->fd, left);
            if (n == -1 && cannotMove(errno)) {
                r->inKernel = 0; // another file system, say: go through buf
                continue;
            }
        } else if ((n = read(inFd, buf, left)) > 0 &&
                   writeAll(r->fd, buf, static_cast<int>(n)) == -1) {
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

int appendRange(Recording *r, int inFd, int64_t taken, int blockSize, char *buf,
                off_t *at, int64_t *len)
{
    *at = -1;
    if (!r->stopped && pastLimit(r, taken))
        stopRecording(r, 0);
    if (r->stopped)
        return 0;
    int64_t room = ((r->limit - taken) / blockSize + 1) * blockSize;
    if (r->limit > 0 && taken >= 0 && room < *len)
        *len = room;
    if ((*at = lseek(inFd, 0, SEEK_CUR)) == -1)
        return -1;
    if (copyToRecording(r, inFd, *len, buf, len) == -1) {
        // The recording stops; what was taken of the input goes on to the
        // FIFO all the same.
        // The blocks read whole go on from where they began; the input goes
        // back to the end of the last, so that the FIFO still gets whole
        // blocks.
        int err = errno;
        off_t now = lseek(inFd, 0, SEEK_CUR);
        if (now == -1)
            return -1;
        *len = (now - *at) / blockSize * blockSize;
        if (lseek(inFd, *at + *len, SEEK_SET) == -1)
            return -1;
        stopRecording(r, err);
        return 0;
    }
    r->size += *len;
    return 0;
}

int takeBack(Recording *r, int inFd, off_t at, int64_t len)
{
    // An append that stopped the recording never added its bytes to size.
    if (!r->stopped)
        r->size -= len;
    if (lseek(inFd, at, SEEK_SET) == -1)
        return -1;
    // ftruncate leaves the offset where it was; without the lseek, the next append would leave a
    // gap of zeros before it.
    if (!r->stopped &&
        (ftruncate(r->fd, r->size) == -1 || lseek(r->fd, r->size, SEEK_SET) == -1))
        return -1;
    return 0;
}

void stopRecording(Recording *r, int err)
{
    discardRecording(r);
    r->stopped = 1;
    r->err = err;
}

void reportRecordingStop(const Recording *r)
{
    errno = r->err;
    printError(r->err != 0, r->err ? Fixed::CantRecord : Fixed::Limit);
}

int rewindRecording(Recording *r)
{
    return lseek(r->fd, 0, SEEK_SET) == -1 ? -1 : 0;
}

void unlinkRecording()
{
    removeTemp(TempRecording);
}

void discardRecording(Recording *r)
{
    if (r->fd >= 0) {
        int saved = errno;
        (void)close(r->fd);
        errno = saved;
    }
    r->fd = -1;
    unlinkRecording();
}

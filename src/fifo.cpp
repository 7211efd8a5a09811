#include "fifo.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "system.hpp"

int timedOpen(const char *fifoName, int seconds)
{
    int fd;
    int saved;

    alarm(static_cast<unsigned>(seconds));
    do
        fd = open(fifoName, O_WRONLY | O_CLOEXEC);
    while (fd == -1 && errno == EINTR);
    saved = errno;
    alarm(0);
    errno = saved;
    return fd;
}

int sameFile(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

void checkFifo(int fd, const struct stat *expect, struct stat *id)
{
    // The path may have changed since it was checked: nothing is written
    // to a descriptor that is not the FIFO meant.
    if (fstat(fd, id) == -1 || !S_ISFIFO(id->st_mode) ||
        (expect != nullptr && !sameFile(id, expect))) {
        (void)close(fd);
        fatal(0, "Error: Outputfile is not a pipe\n");
    }
}

int openFifo(const char *fifoName, const char *which, int seconds,
             const struct stat *expect, struct stat *id)
{
    int fd = timedOpen(fifoName, seconds);

    if (fd == -1)
        fatal(1, "Can't open pipe(%s) %s", which, fifoName);
    checkFifo(fd, expect, id);
    return fd;
}

// Without a watch: fd is kept until the last reader has gone (POLLERR), so
// that no reopening can ever meet an instant with no writer and take that
// for the end of the stream.  A reader that waits for the end of the
// stream before it closes is then only ended by the time-out.
static int awaitNoReader(int fd)
{
    struct pollfd pfd = {fd, 0, 0};
    int n;

    while ((n = poll(&pfd, 1, -1)) == -1 && errno == EINTR)
        continue;
    (void)close(fd);
    return n == -1 ? -1 : 0;
}

int readerGone(int fd)
{
    struct pollfd pfd = {fd, 0, 0};
    int n;

    do
        n = poll(&pfd, 1, 0);
    while (n == -1 && errno == EINTR);
    return n == -1 ? -1 : (pfd.revents & POLLERR) != 0;
}

// Whether a reader's close has been seen: the watch is set after the
// first opening, whose own opening may reach it still, and only an
// opening after a close is a reopening.
static int ReaderClosed = 0;

// The events of the watch that are there, as bits, an opening counted
// only after a close; with untilOwnClose, only up to and with vell's own
// close of its write end.
static int pendingEvents(int watchFd, int untilOwnClose)
{
    int seen = 0;
    int event;

    while ((event = nextEvent(watchFd, 0)) > 0) {
        if (event == WatchCloses)
            ReaderClosed = 1;
        seen |= event == WatchOpens && !ReaderClosed ? 0 : event;
        if (untilOwnClose && (event & WatchOwnClose))
            break;
    }
    return event == -1 ? -1 : seen;
}

int closeSeen(int watchFd, int fd)
{
    int seen = pendingEvents(watchFd, 0);

    if (seen <= 0 || !(seen & WatchCloses))
        return seen < 0 ? -1 : 0;
    int gone = readerGone(fd);
    return gone == -1 ? -1 : gone ? 1 : 2;
}

int openedBeforeLetGo(int watchFd)
{
    int seen = pendingEvents(watchFd, 1);

    return seen == -1 ? -1 : (seen & WatchOpens) != 0;
}

// Closes fd so that the reader gets its end of file, then waits for its
// close.  A reader that is already gone sends no event: the pipe is asked
// first whether one remains.  A close already seen while a reader is there
// again, or an opening before vell let go, is a rejoin.
static int awaitWatchedClose(int watchFd, int fd)
{
    int seen = closeSeen(watchFd, fd);
    int gone = seen == 0 ? readerGone(fd) : seen;

    (void)close(fd);
    int r = seen == 2 || openedBeforeLetGo(watchFd) == 1 ? -2 : gone == -1 ? -1 : 0;
    while (r == 0 && gone == 0 && (seen = nextEvent(watchFd, 1)) != WatchCloses)
        if (seen == -1 && errno != EINTR)
            r = -1;
    (void)close(watchFd);
    return r;
}

int awaitFirstClose(int fd, int seconds, int watchFd)
{
    int r;

    alarm(static_cast<unsigned>(seconds));
    r = watchFd == -1 ? awaitNoReader(fd) : awaitWatchedClose(watchFd, fd);
    alarm(0);
    return r;
}

long unreadBytes(int fd)
{
    int n = 0;

    return ioctl(fd, FIONREAD, &n) == -1 ? -1 : n;
}

int awaitInputOrClose(int inFd, int outFd, long *avail)
{
    struct pollfd pfd[2] = {{inFd, POLLIN, 0}, {outFd, 0, 0}};
    int queued = 0;

    while (poll(pfd, 2, -1) == -1)
        if (errno != EINTR)
            return -1;
    if (pfd[1].revents & POLLERR)
        return 0;
    // What is there can be read without another wait.
    *avail = ioctl(inFd, FIONREAD, &queued) == 0 && queued > 0 ? queued : 1;
    return 1;
}

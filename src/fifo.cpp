#include "fifo.hpp"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Linux tells of a reader's close through inotify; elsewhere (or with
// VELL_PORTABLE) the poll below stands in for it.
#if defined(__linux__) && !defined(VELL_PORTABLE)
#define VELL_LINUX 1
#include <sys/inotify.h>
#endif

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

// Whether the FIFO written by fd has lost its last reader.  Returns 1 or 0,
// -1 on failure; with block set, waits until it has.
static int readerGone(int fd, int block)
{
    struct pollfd pfd = {fd, 0, 0};

    for (;;) {
        int n = poll(&pfd, 1, block ? -1 : 0);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return -1;
        if (pfd.revents & POLLERR)
            return 1;
        if (!block)
            return 0;
    }
}

#ifdef VELL_LINUX
// A watch for the reader's close (IN_CLOSE_NOWRITE), or -1.
static int watchCloses(const char *fifoName)
{
    int watchFd = inotify_init1(IN_CLOEXEC);

    if (watchFd != -1 && inotify_add_watch(watchFd, fifoName, IN_CLOSE_NOWRITE) == -1) {
        (void)close(watchFd);
        watchFd = -1;
    }
    return watchFd;
}

// Waits for the first event of the watch; closes it.
static int awaitWatch(int watchFd)
{
    alignas(
        struct inotify_event) char events[sizeof(struct inotify_event) + NAME_MAX + 1];
    ssize_t n;

    do
        n = read(watchFd, events, sizeof events);
    while (n == -1 && errno == EINTR);
    (void)close(watchFd);
    return n == -1 ? -1 : 0;
}
#else
static int watchCloses(const char *)
{
    return -1;
}

static int awaitWatch(int)
{
    return 0;
}
#endif

int awaitFirstClose(const char *fifoName, int fd, int seconds)
{
    int watchFd;
    int gone;
    int r = 0;

    alarm(static_cast<unsigned>(seconds));
    watchFd = watchCloses(fifoName);
    if (watchFd == -1) {
        // No watch: hold fd until the FIFO has no reader.
        r = readerGone(fd, 1) == -1 ? -1 : 0;
        (void)close(fd);
        alarm(0);
        return r;
    }
    // With the watch in place, a reader that is already gone will send no
    // event: ask the pipe whether one remains.
    gone = readerGone(fd, 0);
    (void)close(fd);
    if (gone == -1) {
        (void)close(watchFd);
        r = -1;
    } else if (gone == 0) {
        r = awaitWatch(watchFd);
    } else {
        (void)close(watchFd);
    }
    alarm(0);
    return r;
}

int awaitInputOrClose(int inFd, int outFd)
{
    struct pollfd pfd[2] = {{inFd, POLLIN, 0}, {outFd, 0, 0}};

    for (;;) {
        if (poll(pfd, 2, -1) == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (pfd[1].revents & POLLERR)
            return 0;
        return 1;
    }
}

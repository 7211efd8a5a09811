#include "watch.hpp"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system.hpp"

#if VELL_LINUX
#include <sys/inotify.h>

static uint32_t maskOf(int what)
{
    return (what & WatchOpens ? IN_OPEN : 0) |
           (what & WatchCloses ? IN_CLOSE_NOWRITE : 0) |
           (what & WatchOwnClose ? IN_CLOSE_WRITE : 0) |
           (what & WatchReads ? IN_ACCESS : 0);
}

int watchFifo(const char *path, int what)
{
    int watchFd = inotify_init1(IN_CLOEXEC);

    if (watchFd != -1 && inotify_add_watch(watchFd, path, maskOf(what)) == -1) {
        (void)close(watchFd);
        watchFd = -1;
    }
    return watchFd;
}

int newWatch()
{
    return inotify_init1(IN_CLOEXEC);
}

int watchOpened(int watchFd, int fd, const char *path, int what)
{
    char self[64];
    struct stat a, b;

    // The descriptor's own path names the very inode fd has open, whatever
    // the path names by now.
    int wd = -1;
    errno = ENOENT;
    if (descriptorPath(fd, self, sizeof self) == 0)
        wd = inotify_add_watch(watchFd, self, maskOf(what));
    if (wd != -1 || errno != ENOENT)
        return wd;
    wd = inotify_add_watch(watchFd, path, maskOf(what));
    if (wd != -1 && (stat(path, &a) == -1 || fstat(fd, &b) == -1 ||
                     a.st_dev != b.st_dev || a.st_ino != b.st_ino)) {
        unwatch(watchFd, wd);
        errno = ESTALE;
        return -1;
    }
    return wd;
}

void unwatch(int watchFd, int wd)
{
    // What is queued now is the old watch's; the queue then holds only
    // what comes after.
    while (nextEvent(watchFd, 0) > 0)
        continue;
    (void)inotify_rm_watch(watchFd, wd);
    while (nextEvent(watchFd, 0) > 0)
        continue;
}

int nextEvent(int watchFd, int wait)
{
    // A watch of a file names nothing: one event at a time, in order.
    struct inotify_event event;
    struct pollfd pfd = {watchFd, POLLIN, 0};
    int n;

    do {
        if (!wait) {
            while ((n = poll(&pfd, 1, 0)) == -1 && errno == EINTR)
                continue;
            if (n <= 0)
                return n;
        }
        if (read(watchFd, &event, sizeof event) == -1)
            return -1;
    } while (event.mask == IN_IGNORED); // the end of a watch: nothing seen
    return (event.mask & IN_OPEN ? WatchOpens : 0) |
           (event.mask & IN_CLOSE_NOWRITE ? WatchCloses : 0) |
           (event.mask & IN_CLOSE_WRITE ? WatchOwnClose : 0) |
           (event.mask & IN_ACCESS ? WatchReads : 0) |
           (event.mask & IN_Q_OVERFLOW ? WatchLost : 0);
}

int holdForOpening(const char *path, int *watchFd)
{
    // Watched first, so that no opening after the hold's can go unseen;
    // the hold's own opening is the one event there then.
    *watchFd = watchFifo(path, WatchOpens);
    int hold = *watchFd == -1 ? -1 : open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (hold != -1 && nextEvent(*watchFd, 1) != -1)
        return hold;
    if (hold != -1)
        (void)close(hold);
    if (*watchFd != -1)
        (void)close(*watchFd);
    *watchFd = -1;
    return -1;
}

int signalOnEvent(int watchFd)
{
    int flags = fcntl(watchFd, F_GETFL);

    if (flags == -1 || fcntl(watchFd, F_SETOWN, getpid()) == -1)
        return -1;
    return fcntl(watchFd, F_SETFL, flags | O_ASYNC);
}
#else
int watchFifo(const char *, int)
{
    return -1;
}

int newWatch()
{
    errno = ENOSYS;
    return -1;
}

int watchOpened(int, int, const char *, int)
{
    errno = ENOSYS;
    return -1;
}

void unwatch(int, int)
{
}

int nextEvent(int, int)
{
    errno = ENOSYS;
    return -1;
}

int holdForOpening(const char *, int *watchFd)
{
    *watchFd = -1;
    return -1;
}

int signalOnEvent(int)
{
    errno = ENOSYS;
    return -1;
}
#endif

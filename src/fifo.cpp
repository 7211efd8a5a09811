#include "fifo.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "diagnostics.hpp"

// Linux tells of a reader's opening and close through inotify, of ACLs through extended
// attributes, lets a pipe grow, and moves a file's pages into a pipe or
// another file without a copy through user space; elsewhere (or with VELL_PORTABLE) the
// portable forms below stand in.
#if defined(__linux__) && !defined(VELL_PORTABLE)
#include <sys/inotify.h>
#include <sys/xattr.h>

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

int holdForOpening(const char *path, int *watchFd)
{
    int hold = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);

    *watchFd = hold == -1 ? -1 : inotify_init1(IN_CLOEXEC);
    if (*watchFd != -1 && inotify_add_watch(*watchFd, path, IN_OPEN) != -1)
        return hold;
    if (*watchFd != -1)
        (void)close(*watchFd);
    if (hold != -1)
        (void)close(hold);
    *watchFd = -1;
    return -1;
}

int readEvent(int watchFd)
{
    alignas(
        struct inotify_event) char events[sizeof(struct inotify_event) + NAME_MAX + 1];

    return read(watchFd, events, sizeof events) == -1 ? -1 : 0;
}

// An access ACL, or one that cannot be ruled out.
int hasAccessAcl(const char *path)
{
    if (lgetxattr(path, "system.posix_acl_access", nullptr, 0) >= 0)
        return 1;
    return errno != ENODATA && errno != ENOTSUP;
}

int growPipe(int fd, int size)
{
    int now = fcntl(fd, F_GETPIPE_SZ);

    // Above pipe-max-size, or the user's share of pipe pages, the request
    // is refused with EPERM: ask for less until it fits.  Any other refusal
    // leaves the pipe as it is.
    for (int want = size; now != -1 && want > now; want /= 2)
        if (fcntl(fd, F_SETPIPE_SZ, want) != -1 || errno != EPERM)
            break;
    return now == -1 ? -1 : fcntl(fd, F_GETPIPE_SZ);
}

ssize_t spliceToPipe(int inFd, off_t *off, int outFd, size_t len)
{
    loff_t at = off ? *off : 0;
    ssize_t n;

    do
        n = splice(inFd, off ? &at : nullptr, outFd, nullptr, len, SPLICE_F_MOVE);
    while (n == -1 && errno == EINTR);
    if (n > 0 && off)
        *off = at;
    return n;
}

ssize_t copyRange(int inFd, int outFd, size_t len)
{
    ssize_t n;

    do
        n = copy_file_range(inFd, nullptr, outFd, nullptr, len, 0);
    while (n == -1 && errno == EINTR);
    return n;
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

int hasAccessAcl(const char *)
{
    return 0;
}

int holdForOpening(const char *, int *watchFd)
{
    *watchFd = -1;
    return -1;
}

int readEvent(int)
{
    errno = ENOSYS;
    return -1;
}

int growPipe(int, int)
{
    return -1;
}

ssize_t spliceToPipe(int, off_t *, int, size_t)
{
    errno = ENOSYS;
    return -1;
}

ssize_t copyRange(int, int, size_t)
{
    errno = ENOSYS;
    return -1;
}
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

// Without a watch: fd is closed at once, and the FIFO is asked every 10 ms
// whether a reader remains (a writer's open that does not wait fails with
// ENXIO when there is none), holding the write end only for that moment.
static int pollFirstClose(const char *fifoName, int fd)
{
    (void)close(fd);
    for (;;) {
        int probe = open(fifoName, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe == -1)
            return errno == ENXIO ? 0 : -1;
        (void)close(probe);
        struct timespec pause = {0, 10000000};
        (void)nanosleep(&pause, nullptr);
    }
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

// With the watch in place, a reader that is already gone will send no
// event: the pipe is asked first whether one remains.
static int awaitWatchedClose(int watchFd, int fd)
{
    int gone = readerGone(fd);

    (void)close(fd);
    if (gone == 0)
        return awaitWatch(watchFd);
    (void)close(watchFd);
    return gone == -1 ? -1 : 0;
}

int awaitFirstClose(const char *fifoName, int fd, int seconds)
{
    int watchFd;
    int r;

    alarm(static_cast<unsigned>(seconds));
    watchFd = watchCloses(fifoName);
    r = watchFd == -1 ? pollFirstClose(fifoName, fd) : awaitWatchedClose(watchFd, fd);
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

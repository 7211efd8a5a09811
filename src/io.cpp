#include "io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "signals.hpp"
#include "system.hpp"

int writeAll(int fd, const char *buf, int len)
{
    int off = 0;

    do {
        ssize_t n = write(fd, buf + off, len - off);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return -1;
        if (n == 0 && len > 0) {
            errno = EIO;
            return -1;
        }
        off += static_cast<int>(n);
    } while (off < len);
    return 0;
}

int pauseUpTo(struct pollfd *fds, int n, int tick, int64_t deadline)
{
    int64_t until = nowUs() + tick;

    if (deadline >= 0 && deadline < until)
        until = deadline;
    int r = awaitReady(fds, n, until);

    return r == Woken ? 0 : r;
}

int openWriteEnd(const char *path)
{
    return open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

int openFifo(const char *path, int64_t deadline, int stopFd)
{
    struct pollfd stop = {stopFd, POLLIN, 0};

    // A writer's opening without waiting succeeds once a reader has the
    // FIFO open or waits in its own opening, which it then completes:
    // tried again and again, it waits for a reader as a blocking one does,
    // and a signal or the deadline can end the wait at any moment.
    for (int tick = 200;; tick = tick * 2 > MaxTick ? MaxTick : tick * 2) {
        int fd = openWriteEnd(path);
        if (fd != -1 || (errno != ENXIO && errno != EINTR))
            return fd;
        if (deadline >= 0 && nowUs() >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        int r = pauseUpTo(&stop, stopFd == -1 ? 0 : 1, tick, deadline);
        if (r > 0)
            return -2;
        if (r == -1)
            return -1;
    }
}

int sameFile(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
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

int64_t unreadBytes(int fd)
{
    int n = 0;

    // pipe(7) documents FIONREAD on a pipe; a failure is no count at all.
    return ioctl(fd, FIONREAD, &n) == -1 ? -1 : n;
}

int64_t roomIn(int64_t size, int64_t unread)
{
    static const int64_t page = sysconf(_SC_PAGESIZE);

    // A page that holds any byte is taken: vell's writes fill whole pages
    // where this counts, and a reader frees a page only when it has
    // taken all of it.
    if (size <= 0 || unread < 0 || page <= 0)
        return -1;
    int64_t used = (unread + page - 1) / page * page;
    return used < size ? size - used : 0;
}

int markPipe(int fd)
{
    if (pipeGrown(fd))
        return 0;
    // Refused past the user's share of pipe pages (EPERM): the pipe then
    // stays as new pipes are.
    (void)growPipe(fd, 32 * static_cast<int>(sysconf(_SC_PAGESIZE)));
    return pipeGrown(fd) ? 0 : -1;
}

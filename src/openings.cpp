#include "openings.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "texts.hpp"

// The longest pause between two tries of an opening, or two looks at a
// pipe without a watch, in microseconds: short beside a consumer's start,
// long beside the cost of one try.
static constexpr int MaxTick = 5000;

// Waits up to tick us (never past deadline) for fds, acting on a signal
// that ends the wait.  Returns what awaitReady returns, EINTR as 0.
static int pause(struct pollfd *fds, int n, int tick, int64_t deadline)
{
    int64_t until = nowUs() + tick;

    if (deadline >= 0 && deadline < until)
        until = deadline;
    int r = awaitReady(fds, n, until);
    if (r == -1 && errno == EINTR) {
        actOnSignals();
        return 0;
    }
    return r;
}

int openFifo(const char *path, int64_t deadline, int stopFd)
{
    struct pollfd stop = {stopFd, POLLIN, 0};

    // A writer's opening without waiting succeeds once a reader has the
    // FIFO open or waits in its own opening, which it then completes:
    // tried again and again, it waits for a reader as a blocking one does,
    // and a signal or the deadline can end the wait at any moment.
    for (int tick = 200;; tick = tick * 2 > MaxTick ? MaxTick : tick * 2) {
        int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd != -1 || (errno != ENXIO && errno != EINTR))
            return fd;
        if (deadline >= 0 && nowUs() >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        int r = pause(&stop, stopFd == -1 ? 0 : 1, tick, deadline);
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

void checkFifo(int fd, const struct stat *expect, struct stat *id)
{
    // The path may have changed since it was checked: nothing is written
    // to a descriptor that is not the FIFO meant.
    if (fstat(fd, id) == -1 || !S_ISFIFO(id->st_mode) ||
        (expect != nullptr && !sameFile(id, expect))) {
        (void)close(fd);
        fatal(0, "%s", Fixed::NotAPipe);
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

int64_t unreadBytes(int fd)
{
    int n = 0;

    return ioctl(fd, FIONREAD, &n) == -1 ? -1 : n;
}

int64_t pipeRoom(int fd)
{
    static const int64_t page = sysconf(_SC_PAGESIZE);
    int64_t size = pipeSize(fd), unread = unreadBytes(fd);

    // A page that holds any byte is taken: vell's writes fill whole pages
    // where this counts, and a reader frees a page only when it has
    // taken all of it.
    if (size <= 0 || unread < 0 || page <= 0)
        return -1;
    int64_t used = (unread + page - 1) / page * page;
    return used < size ? size - used : 0;
}

void markPipe(int fd)
{
    if (!pipeGrown(fd))
        (void)growPipe(fd, 32 * static_cast<int>(sysconf(_SC_PAGESIZE)));
}

int metFirstPipe(int fd)
{
    // Bytes that no write of this opening put there, or the mark.
    if (unreadBytes(fd) <= 0 && !pipeGrown(fd))
        return 0;
    reportVerdict(1, Cut);
    return 1;
}

ReaderEnd awaitTaken(Pipe *p, const Pipe *next, int64_t deadline, int64_t *unread)
{
    struct pollfd fds[2] = {{p->fd, 0, 0}, {storyFd(), POLLIN, 0}};
    // With a watch, each read the reader makes ends a wait; without, the
    // pipe is looked at after a tick.
    int watched = askReads(p) == 0;
    int64_t before = -1, since = nowUs();

    for (int tick = 1000;; tick = tick * 2 > MaxTick ? MaxTick : tick * 2) {
        int gone = readerGone(p->fd);
        *unread = unreadBytes(p->fd);
        if (*unread <= 0)
            return TookAll;
        if (gone == 1)
            return LeftUnread;
        if (deadline >= 0 && nowUs() >= deadline)
            return NotInTime;
        if (*unread != before)
            since = nowUs(); // it took some: the grace begins again
        before = *unread;
        int reopened = next != nullptr && next->opens > 0;
        if (reopened && nowUs() - since >= ReopenGrace)
            return OpenedNext;
        int64_t wait = watched ? 1000000 : tick;
        if (reopened && wait > ReopenGrace)
            wait = ReopenGrace;
        int r = pause(fds, watched || next != nullptr ? 2 : 1, static_cast<int>(wait),
                      deadline);
        if (r > 0 && (fds[1].revents & POLLIN))
            readStories();
        if (r == -1)
            return NotInTime;
    }
}

int awaitReaderClose(Pipe *p, int64_t deadline)
{
    struct pollfd fd = {storyFd(), POLLIN, 0};

    readStories();
    int gone = readerGone(p->fd), before = p->closes;
    markPipe(p->fd);
    (void)close(p->fd); // the reader gets its end of file
    p->fd = -1;
    if (gone == 1)
        return 1;
    for (;;) {
        readStories();
        if (p->cut || p->closes > before)
            return 1;
        if (deadline >= 0 && nowUs() >= deadline)
            return 0;
        (void)pause(&fd, 1, 1000000, deadline);
    }
}

Verdict letGoPipe(Pipe *p, pid_t root, int mark)
{
    // The consumer's openings are counted while it still holds them: at
    // the end of file it may close them at once.
    int shared = root > 0 && openingsBelow(root, p->fd) >= 2;

    if (mark)
        markPipe(p->fd);
    (void)close(p->fd); // the reader gets its end of file
    p->fd = -1;
    Verdict v = verdictOf(p, 0);
    unwatchPipe(p);
    return v == Whole && shared ? Shared : v;
}

void dropPipe(Pipe *p)
{
    int saved = errno;

    if (p->fd != -1)
        (void)close(p->fd);
    p->fd = -1;
    unwatchPipe(p);
    errno = saved;
}

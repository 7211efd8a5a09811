#include "spare.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "kernel.hpp"
#include "openings.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"

// Holds n for reading and writing, opens its write end through the hold
// (which is a reader: nothing waits), and watches both before anyone else
// can open it.  Returns 0, or -1 with nothing held.
static int holdSpare(Watcher *w, Spare *n)
{
    char self[64];
    struct stat st;

    n->hold =
        openat(n->place->dirFd, n->tmp, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (n->hold != -1 && fstat(n->hold, &st) == 0 && sameFile(&st, &n->id) &&
        descriptorPath(n->hold, self, sizeof self) == 0)
        n->pipe.fd = openWriteEnd(self);
    if (n->pipe.fd != -1 && watchPipe(w, &n->pipe, nullptr, 1, 1) == 0)
        return 0;
    // Held but not watched (no /proc, say): nothing tells its openings.
    noteWatchGap(w, GapNoWatch, errno);
    if (n->pipe.fd != -1)
        (void)close(n->pipe.fd);
    if (n->hold != -1)
        (void)close(n->hold);
    n->pipe.fd = n->hold = -1;
    return -1;
}

int makeSpare(Watcher *w, Spare *n, const SpareWays *ways, FifoEntry *place, int orig,
              int which, int hold)
{
    n->ways = ways;
    n->place = place;
    n->named = 0;
    n->hold = -1;
    n->pipe = Pipe{};
    n->pipe.opening = which;
    if (ways->make(n, orig) == -1)
        return -1;
    if (hold && haveWatch(w))
        (void)holdSpare(w, n);
    return 0;
}

int giveName(Spare *n)
{
    if (n->ways->give(n) == -1)
        return -1;
    n->named = 1;
    return 0;
}

// Whether the held n has no name left: no opening can come to it.
static int lostItsName(const Spare *n)
{
    struct stat st;

    return n->pipe.story.relinked && fstat(n->hold, &st) == 0 && st.st_nlink == 0;
}

OpeningWait awaitOpening(Watcher *w, Spare *n, const char *path, int64_t deadline,
                         int stopFd)
{
    if (n->hold == -1) {
        struct stat st;
        // The pass may have taken the opening already, from a reader that
        // waited in it: a second write end would keep that reader from its
        // end of file.
        int fd = n->pipe.fd != -1 ? n->pipe.fd : openFifo(path, deadline, stopFd);
        n->pipe.fd = -1;
        if (fd == -2)
            return WaitStopped;
        if (fd == -1)
            return errno == ETIMEDOUT ? OpeningLate : WaitFailed;
        // The path may name another FIFO by now: nothing is written to it.
        if (fstat(fd, &st) == -1 || !sameFile(&st, &n->id)) {
            (void)close(fd);
            errno = ENOENT;
            return WaitFailed;
        }
        n->pipe.fd = fd;
        return OpeningCame;
    }
    struct pollfd fds[2] = {{changesFd(w), POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        takeChanges(w);
        if (anythingCame(&n->pipe.story))
            return OpeningCame;
        if (lostItsName(n)) {
            errno = ENOENT;
            return WaitFailed;
        }
        int r = awaitReady(fds, stopFd == -1 ? 1 : 2, deadline);
        if (r == 0)
            return OpeningLate;
        if (r == -1)
            return WaitFailed;
        else if (stopFd != -1 && (fds[1].revents & POLLIN))
            return WaitStopped;
    }
}

void takeOpening(Spare *n)
{
    if (n->hold != -1)
        (void)close(n->hold);
    n->hold = -1;
}

int unnameSpare(Watcher *w, Spare *n, const char *path, int grace)
{
    if (!n->named)
        return 0;
    if (n->hold == -1 && n->pipe.fd == -1) {
        // Without a hold, an opening under way waits for a writer: a write
        // end that can be had shows it, and serves it.  (One that finds the
        // name just before it goes waits; the command form therefore keeps
        // the name where it cannot watch.)
        n->pipe.fd = openWriteEnd(path);
    }
    n->ways->takeAway(w, n);
    n->named = 0;
    if (n->hold == -1)
        return n->pipe.fd != -1;
    if (!grace)
        return 0;
    struct pollfd fd = {changesFd(w), POLLIN, 0};
    for (int64_t until = nowUs() + NameGraceUs;;) {
        takeChanges(w);
        if (n->pipe.story.opens > 0)
            return 1;
        if (awaitReady(&fd, 1, until) == 0)
            return 0;
    }
}

void dropSpare(Watcher *w, Spare *n)
{
    if (n->hold != -1)
        (void)close(n->hold);
    n->hold = -1;
    dropPipe(w, &n->pipe);
    if (!n->named && n->tmp[0] != '\0' && n->place != nullptr &&
        tempExists(TempNextFifo) && unlinkat(n->place->dirFd, n->tmp, 0) == 0)
        noteTemp(TempNextFifo, 0);
    n->tmp[0] = '\0';
}

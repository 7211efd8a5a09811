#include "openings.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "io.hpp"
#include "kernel.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "texts.hpp"

int openWatched(Watcher *w, const char *path, Pipe *p, int64_t deadline)
{
    struct pollfd fds[2] = {{changesFd(w), POLLIN, 0}, {openersFd(w), POLLIN, 0}};
    char self[64];

    if (!p->watch.on || !p->watch.marks.fanned)
        return openFifo(path, deadline, -1);
    // A reader there already, whose opening may have come before the watch
    // and is not told, or one waiting in its opening: that is the opening.
    int fd = openWriteEnd(path);
    if (fd != -1 || errno != ENXIO)
        return fd;
    // Held for reading and writing, the FIFO has a writer for a reader
    // that does not wait (gzip -d, zcat), which then waits in its first
    // read; the write end comes through the hold, which is a reader.
    int hold = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (hold == -1)
        return errno == ENXIO ? openFifo(path, deadline, -1) : -1;
    fd = descriptorPath(hold, self, sizeof self) == 0 ? openWriteEnd(self)
                                                      : openWriteEnd(path);
    int err = errno;
    // Another's opening is told by fanotify, vell's own two set apart.
    for (;;) {
        takeOpeners(w);
        takeChanges(w);
        if (fd == -1 || openersOf(&p->story) >= 1)
            break;
        int r = awaitReady(fds, 2, deadline);
        if (r == 0) {
            (void)close(fd);
            fd = -1;
            err = ETIMEDOUT;
        } else if (r == -1) {
            err = errno;
            (void)close(fd);
            fd = -1;
        }
    }
    (void)close(hold); // the reader is the pipe's only one
    errno = err;
    return fd;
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

void lookForFirstPipe(Pipe *p)
{
    // Bytes that no write of this opening put there, or the mark; what
    // cannot be read cannot be taken for a new pipe.
    if (unreadBytes(p->fd) != 0 || pipeGrown(p->fd))
        noteFact(p, OldPipeMet);
}

int nextOpened(Pipe *next, const char *path)
{
    if (next == nullptr)
        return 0;
    // A reader that waits in its opening lets a writer's opening succeed
    // without waiting (fifo(7)): that write end is then the next pipe's.
    if (path != nullptr && next->fd == -1)
        next->fd = openWriteEnd(path);
    return next->story.opens > 0 || (path != nullptr && next->fd != -1);
}

ReaderEnd awaitTaken(Watcher *w, Pipe *p, Pipe *next, const char *nextPath,
                     int64_t deadline, int64_t *unread)
{
    struct pollfd fds[2] = {{p->fd, 0, 0}, {changesFd(w), POLLIN, 0}};
    // With a watch, each read the reader makes ends a wait; without, the
    // pipe is looked at after a tick.
    int watched = askReads(w, p) == 0;
    int64_t before = -1, since = nowUs();

    for (int tick = 1000;; tick = tick * 2 > MaxTick ? MaxTick : tick * 2) {
        int gone = readerGone(p->fd);
        *unread = unreadBytes(p->fd);
        if (*unread < 0)
            return NotKnown;
        if (*unread == 0)
            return TookAll;
        if (gone == 1)
            return LeftUnread;
        if (deadline >= 0 && nowUs() >= deadline)
            return NotInTime;
        if (*unread != before)
            since = nowUs(); // it took some: the grace begins again
        before = *unread;
        int reopened = nextOpened(next, nextPath);
        if (reopened && nowUs() - since >= ReopenGraceUs)
            return OpenedNext;
        int64_t wait = watched ? 1000000 : tick;
        if (reopened && wait > ReopenGraceUs)
            wait = ReopenGraceUs;
        int r = pauseUpTo(fds, watched || next != nullptr ? 2 : 1, static_cast<int>(wait),
                          deadline);
        if (r > 0 && (fds[1].revents & POLLIN))
            takeChanges(w);
        if (r == -1)
            return NotInTime;
    }
}

// Waits on the watch until p's story tells want readers' closes (or a
// cut), or deadline comes.  Returns 1 when they came, 0 at the deadline.
static int awaitCloses(Watcher *w, Pipe *p, int want, int64_t deadline)
{
    struct pollfd fd = {changesFd(w), POLLIN, 0};

    for (;;) {
        takeChanges(w);
        if (judgeStory(&p->story, p->watch.exact) != Whole || p->story.closes >= want)
            return 1;
        if (deadline >= 0 && nowUs() >= deadline)
            return 0;
        (void)pauseUpTo(&fd, 1, 1000000, deadline);
    }
}

int awaitReaderClose(Watcher *w, Pipe *p, int64_t deadline)
{
    takeChanges(w);
    int gone = readerGone(p->fd), before = p->story.closes;
    p->unmarked = markPipe(p->fd) == -1;
    (void)close(p->fd); // the reader gets its end of file
    p->fd = -1;
    if (gone == 1)
        return 1;
    return awaitCloses(w, p, before + 1, deadline);
}

// Whether the FIFO of p, whose readers told have all closed, still has a
// reader: one woken in its opening by vell's own, which is told only once
// it has had a processor, and on a busy machine may not have had one yet.
// A writer's opening without waiting succeeds only where a reader has the
// FIFO open (fifo(7)); one told closing is gone once that end has no
// reader (POLLERR).  The end is closed then, so that a reader still there
// gets its end of file and the run fails.  0 where it cannot be asked.
static int untoldReader(const Pipe *p)
{
    char self[64];

    if (p->watch.node == -1 || descriptorPath(p->watch.node, self, sizeof self) == -1)
        return 0;
    int fd = openWriteEnd(self);
    if (fd == -1)
        return 0;
    struct pollfd end = {fd, 0, 0};
    int64_t until = nowUs() + ReleaseUs;
    int r;
    while ((r = awaitReady(&end, 1, until)) == Woken)
        continue;
    (void)close(fd);
    return !(r > 0 && (end.revents & POLLERR));
}

Verdict letGoPipe(Watcher *w, Pipe *p, pid_t root, int mark)
{
    // The consumer's openings are counted while it still holds them: at
    // the end of file it may close them at once.
    if (root > 0)
        noteConsumerOpenings(w, p, root, p->fd);
    if (mark && markPipe(p->fd) == -1)
        p->unmarked = 1;
    int closes = p->story.closes;
    int gone = readerGone(p->fd);

    (void)close(p->fd); // the reader gets its end of file
    p->fd = -1;
    Verdict v = verdictOf(w, p, 0);
    // Where openings before the watch may be among them (the operand of
    // the FIFO form, whose readers may wait in their openings before vell
    // comes), the readers told are awaited to close; a reader still there
    // then was never told.  Where the path stays as it is, a reader there
    // may be the next opening's.
    if (v == Whole && p->watch.on && !p->watch.exact && !mark && gone == 0) {
        int others = openersOf(&p->story);
        int want = closes + (others > 1 ? others : 1);
        int closed = awaitCloses(w, p, want, nowUs() + CloseWaitUs);
        // Judged before the look, whose own opening the watch tells too.
        v = verdictOf(w, p, 0);
        if (v == Whole && closed && untoldReader(p)) {
            noteFact(p, ReaderStayed);
            v = judgeStory(&p->story, p->watch.exact);
        }
    }
    unwatchPipe(w, p);
    return v;
}

void dropPipe(Watcher *w, Pipe *p)
{
    int saved = errno;

    if (p->fd != -1)
        (void)close(p->fd);
    p->fd = -1;
    unwatchPipe(w, p);
    errno = saved;
}

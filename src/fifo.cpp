#include "fifo.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "system.hpp"
#include "watch.hpp"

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

int openFifo(const char *fifoName, int which, int seconds, const struct stat *expect,
             struct stat *id)
{
    int fd = timedOpen(fifoName, seconds);

    if (fd == -1)
        fatal(1, "Can't open pipe(%d) %s", which, fifoName);
    checkFifo(fd, expect, id);
    return fd;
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

// The watch of the pipe vell writes.  One watch serves the run, made
// before the first opening so that a run that cannot have one knows it
// before any consumer is connected; each pipe's own inode is watched from
// its opening until vell lets go of it.
static int PipeWatch = -1; // the watch, or -1 where the run has none
static int PipeWd = -1;    // the current pipe's, or -1
static int Took = 0;       // a reader has taken bytes from this pipe
static int Closed = 0;     // a reader has closed it
static int Cut = 0;        // an opening came after bytes were taken

// Where the system could watch but this run cannot (the limit of watches,
// say), the run goes on without, as where the system cannot, and says so.
static void noWatch()
{
    if (errno != ENOSYS)
        printNotice(1, "Can't watch the FIFO for reopenings");
    if (PipeWatch != -1)
        (void)close(PipeWatch);
    PipeWatch = -1;
}

int prepareWatch()
{
    PipeWatch = newWatch();
    if (PipeWatch == -1)
        noWatch();
    return PipeWatch == -1 ? -1 : 0;
}

int haveWatch()
{
    return PipeWatch != -1;
}

int watchPipe(int fd, const char *path)
{
    if (PipeWatch == -1)
        return -1;
    if (PipeWd != -1)
        unwatch(PipeWatch, PipeWd);
    Took = Closed = Cut = 0;
    PipeWd = watchOpened(PipeWatch, fd, path, WatchOpens | WatchCloses | WatchReads);
    if (PipeWd == -1)
        noWatch();
    return PipeWd == -1 ? -1 : 0;
}

int pipeWatched()
{
    return PipeWd != -1;
}

// One event of the pipe's story.  Once a reader has taken bytes, any
// opening is a reader that joins the stream in its middle: the one that
// took them closing and coming back, or a second reader beside it.  The
// watch merges identical events in a row and can run out of room; what it
// cannot tell counts as a cut.
static void note(int event)
{
    if ((event & WatchLost) || ((event & WatchOpens) && Took))
        Cut = 1;
    if (event & WatchReads)
        Took = 1;
    if (event & WatchCloses)
        Closed = 1;
}

// Takes in every event that is there.
static void drain()
{
    int event;

    while ((event = nextEvent(PipeWatch, 0)) > 0)
        note(event);
    if (event == -1)
        Cut = 1;
}

static void reportCut(int which)
{
    printErrorf(0, "The reopening joined pipe(%d) and read its stream from the middle",
                which);
}

int pipeCut(int which)
{
    if (PipeWd == -1)
        return 0;
    drain();
    if (Cut)
        reportCut(which);
    return Cut;
}

// Ends the watch of the pipe of opening which, let go (0: a failed pass,
// whose cut no longer matters).
static int endWatch(int which)
{
    int cut = which > 0 && pipeCut(which);

    if (PipeWd != -1)
        unwatch(PipeWatch, PipeWd);
    PipeWd = -1;
    return cut;
}

// Makes a pipe vell lets go of larger than new pipes are, where it can, so
// that a later opening tells it from a new one (metFirstPipe): a reader
// that joins it as vell closes can open too late for the watch to see.
static void markPipe(int fd)
{
    if (!pipeGrown(fd))
        (void)growPipe(fd, 32 * static_cast<int>(sysconf(_SC_PAGESIZE)));
}

int letGoPipe(int fd, int which)
{
    markPipe(fd);
    (void)close(fd);
    return endWatch(which);
}

void dropPipe(int fd)
{
    int saved = errno;

    (void)close(fd);
    (void)endWatch(0); // its story no longer matters
    errno = saved;
}

int awaitFirstClose(int fd, int seconds)
{
    int gone = readerGone(fd);
    int r = 0;

    markPipe(fd);
    (void)close(fd); // the reader gets its end of file
    drain();
    alarm(static_cast<unsigned>(seconds));
    while (PipeWd != -1 && !Cut && !Closed && gone == 0) {
        int event = nextEvent(PipeWatch, 1);
        if (event == -1 && errno != EINTR) {
            r = -1;
            break;
        }
        if (event > 0)
            note(event);
    }
    alarm(0);
    return endWatch(1) ? 1 : r;
}

int metFirstPipe(int fd)
{
    // Bytes that no write of this opening put there, or the mark.
    if (unreadBytes(fd) <= 0 && !pipeGrown(fd))
        return 0;
    reportCut(1);
    return 1;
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

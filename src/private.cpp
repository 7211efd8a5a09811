#include "private.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "actions.hpp"
#include "consumer.hpp"
#include "diagnostics.hpp"
#include "fifo.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"
#include "watch.hpp"

// The FIFO at the name, held open for reading and writing (so that an
// opening that does not wait finds a writer, and one that comes late
// still completes and is seen) and watched for its openings.  Without a
// watch there is no hold: openings are waited for in open().
static int HoldFd = -1, HoldWatch = -1;

static const char *name()
{
    return tempName(TempFifo);
}

// The FIFO that is to take the name at the next opening: made under
// another name, held and watched before any consumer can know it.
static int NextFd = -1, NextWatch = -1;

static void prepareNext()
{
    if (makeTempFifo(TempNextFifo) == -1)
        fatal(1, "Can't make a private FIFO in %s", tempName(TempDir));
    NextFd = holdForOpening(tempName(TempNextFifo), &NextWatch);
}

// The prepared FIFO takes the name: from now on an opening of the name
// reaches it, and is told by SIGIO.
static void publishNext()
{
    if (renameTemp(TempNextFifo, TempFifo) == -1)
        fatal(1, "Can't make a private FIFO in %s", tempName(TempDir));
    HoldFd = NextFd;
    HoldWatch = NextWatch;
    NextFd = NextWatch = -1;
    if (HoldWatch != -1)
        (void)signalOnEvent(HoldWatch);
    // A handler ends a wait by opening the FIFO awaited, under whatever
    // name it then has.
    char path[PATH_MAX];
    setAwaitPath(HoldFd == -1 || descriptorPath(HoldFd, path, sizeof path) == -1 ? name()
                                                                                 : path);
}

// Lets go of a held FIFO and its watch.
static void letGoHeld(int *fd, int *watch)
{
    if (*fd != -1)
        (void)close(*fd);
    if (*watch != -1)
        (void)close(*watch);
    *fd = *watch = -1;
}

void releaseHold()
{
    letGoHeld(&HoldFd, &HoldWatch);
}

const char *makePrivateFifo()
{
    if (tempPath(TempDir, tmpDir(), "vell-XXXXXX") == -1 || makeTempDir(TempDir) == -1 ||
        tempPath(TempFifo, tempName(TempDir), "fifo") == -1 ||
        tempPath(TempNextFifo, tempName(TempDir), "next") == -1)
        return nullptr;
    prepareNext();
    publishNext();
    prepareNext();
    return name();
}

// Right after an opening of the held FIFO: its successor takes the name
// first, so that a second opening that follows at once meets a FIFO of its
// own; then the write end of the one opened, through the hold.  Returns
// it, or -1 with errno set.
static int takeOpening()
{
    int opened = HoldFd, openedWatch = HoldWatch;
    char path[PATH_MAX];

    publishNext();
    int fd = descriptorPath(opened, path, sizeof path) == -1
                 ? -1
                 : open(path, O_WRONLY | O_CLOEXEC); // the hold is a reader: no wait
    int saved = errno;
    letGoHeld(&opened, &openedWatch);
    errno = saved;
    return fd;
}

int nextOpened()
{
    struct pollfd pfd = {HoldWatch, POLLIN, 0};

    return HoldWatch != -1 && poll(&pfd, 1, 0) == 1;
}

static int ended()
{
    return ConsumerGone || TimedOut;
}

// Waits for an event of the hold's watch, or a handler's release.
static int awaitHeldEvent()
{
    int r;

    while ((r = nextEvent(HoldWatch, 1)) == -1 && errno == EINTR && !ended())
        continue;
    return r;
}

// Waits for the consumer's opening.  Returns the write descriptor, or -1:
// with ended() when the consumer ended or the time ran out with no
// opening, else with errno set.
static int awaitOpening(int seconds)
{
    int fd = -1;

    waitingForOpening(1);
    alarm(static_cast<unsigned>(seconds));
    if (HoldFd != -1) {
        if (!ended())
            (void)awaitHeldEvent();
        fd = ended() ? open(name(), O_WRONLY | O_CLOEXEC) // the hold is a reader
                     : takeOpening();
    } else {
        while (!ended() && (fd = open(name(), O_WRONLY | O_CLOEXEC)) == -1 &&
               errno == EINTR)
            continue;
        if (fd != -1 && !ended())
            publishNext();
    }
    int saved = errno;
    alarm(0);
    waitingForOpening(0);
    // An opening that began before may still have come; only the lack of
    // any reader but the hold ends the run.
    if (fd != -1 && ended()) {
        releaseHold();
        if (readerGone(fd) == 1) {
            (void)close(fd);
            fd = -1;
        }
    }
    errno = saved;
    return fd;
}

// No first opening came: the consumer ended, or the time ran out.
[[noreturn]] static void missed()
{
    (void)stopServing();
    if (TimedOut)
        fatal(0, "Timeout");
    if (ConsumerGone) {
        printError(0, "Consumer ended before opening the FIFO");
        releaseHold();
        endWithConsumer();
    }
    fatal(1, "Can't open pipe(1) %s", name());
}

int awaitPrivateOpening(int which, int seconds)
{
    struct stat id;
    int fd = awaitOpening(seconds);

    if (fd == -1 && which == 1)
        missed();
    if (fd == -1 && !ended())
        fatal(1, "Can't open pipe(%d) %s", which, name());
    if (fd == -1)
        return -1;
    checkFifo(fd, nullptr, &id);
    holdStream(fd);
    prepareNext();
    return fd;
}

int stopServing()
{
    int pending = 0;

    if (HoldFd == -1 && tempExists(TempFifo)) {
        // Without a hold, an opening under way waits for a writer: a
        // write end that can be had shows it.
        int fd = open(name(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        pending = fd != -1;
        if (fd != -1)
            (void)close(fd);
    }
    removeTemp(TempFifo);
    removeTemp(TempNextFifo);
    letGoHeld(&NextFd, &NextWatch);
    int event;
    while (HoldWatch != -1 && (event = nextEvent(HoldWatch, 0)) > 0)
        pending |= (event & WatchOpens) != 0;
    return pending;
}

int awaitEndOrOpening()
{
    if (HoldFd == -1)
        return 0;
    waitingForOpening(1);
    int event = ConsumerGone ? 0 : awaitHeldEvent();
    waitingForOpening(0);
    // The handler's own opening is the one that released the wait.
    return event > 0 && !ConsumerGone;
}

#include "story.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "system.hpp"

static constexpr int MaxWatched = sizeof Watcher::pipes / sizeof Watcher::pipes[0];

// Where the system could watch but this run cannot (the limit of
// instances or watches, say), the run goes on without, as where the
// system cannot, and says so.
static void noWatch(Watcher *w)
{
    if (errno == ENOSYS)
        return;
    noteGap(&w->watch, GapNoWatch, errno);
    printError(1, "Can't watch the FIFO for reopenings");
}

int prepareWatch(Watcher *w)
{
    w->have = openWatch(&w->watch) == 0;
    if (!w->have)
        noWatch(w);
    return w->have ? 0 : -1;
}

int haveWatch(const Watcher *w)
{
    return w->have;
}

int changesFd(const Watcher *w)
{
    return w->have ? changeFd(&w->watch) : -1;
}

int openersFd(const Watcher *w)
{
    return w->have ? w->watch.fan : -1;
}

int watchPipe(Watcher *w, Pipe *p, const char *path, int exact, int links)
{
    int slot = 0;

    p->watch.on = 0;
    p->watch.draining = 0;
    p->story = Story{};
    if (!w->have)
        return -1;
    while (slot < MaxWatched && w->pipes[slot] != nullptr)
        slot++;
    char self[64];
    const char *at =
        p->fd != -1 && descriptorPath(p->fd, self, sizeof self) == 0 ? self : path;
    p->watch.node = slot == MaxWatched ? -1 : open(at, O_PATH | O_CLOEXEC);
    if (p->watch.node == -1 ||
        watchFifo(&w->watch, &p->watch.marks, p->watch.node, 1, links) == -1) {
        if (slot == MaxWatched)
            errno = EMFILE;
        noWatch(w);
        if (p->watch.node != -1)
            (void)close(p->watch.node);
        p->watch.node = -1;
        return -1;
    }
    w->pipes[slot] = p;
    p->watch.on = 1;
    p->watch.exact = exact;
    p->watch.links = links;
    p->watch.reads = 1;
    return 0;
}

// Every pipe watched is told that the watch lost events.
static void noteLost(Watcher *w)
{
    Event lost;

    lost.kind = WatchLost;
    for (Pipe *p : w->pipes)
        if (p != nullptr)
            noteEvent(&p->story, &lost);
}

static Pipe *pipeOfWatch(Watcher *w, int wd)
{
    for (Pipe *p : w->pipes)
        if (p != nullptr && p->watch.marks.wd == wd)
            return p;
    return nullptr;
}

void takeChanges(Watcher *w)
{
    int change, wd;

    if (!w->have)
        return;
    while ((change = nextChange(&w->watch, &wd)) > 0) {
        Event e;
        e.change = change;
        Pipe *only = wd == -1 ? nullptr : pipeOfWatch(w, wd);
        for (Pipe *p : w->pipes)
            if (p != nullptr && (wd == -1 || p == only))
                noteEvent(&p->story, &e);
    }
    if (change == -1)
        noteLost(w);
    // Once a first read is told, the reads ask for no more events, which
    // would cost the reader one a read.  The order that tells a cut still
    // holds: a cut is an opening told after bytes were taken, and took
    // stays set; the openings are still asked for, and the instance queues
    // every event in the order it came, so an opening that comes after that
    // read is told after it.
    for (Pipe *p : w->pipes)
        if (p != nullptr && p->story.took && p->watch.reads && !p->watch.draining &&
            watchReads(&w->watch, &p->watch.marks, p->watch.node, 0, p->watch.links) == 0)
            p->watch.reads = 0;
}

void takeOpeners(Watcher *w)
{
    Event e;
    int r;

    if (!w->have)
        return;
    e.kind = Opened;
    while ((r = nextOpener(&w->watch, &e.opener)) > 0) {
        // An event that names no file cannot be given to any one pipe:
        // no pipe's openers can be counted from now on.
        Event untold;
        untold.kind = OpenersUntold;
        if (e.opener.id.len == 0)
            noteGap(&w->watch, GapNoFid, EPROTO);
        for (Pipe *p : w->pipes)
            if (p != nullptr && e.opener.id.len == 0)
                noteEvent(&p->story, &untold);
            else if (p != nullptr && p->watch.marks.fanned &&
                     sameId(&p->watch.marks.id, &e.opener.id))
                noteEvent(&p->story, &e);
    }
    if (r == -1) // events were lost, or one could not be parsed
        noteLost(w);
}

void checkOwnOpening(Watcher *w, Pipe *p)
{
    // vell's own opening is queued in its open(2), before it returns: a
    // group that has not told it cannot be trusted to tell the others'.
    takeOpeners(w);
    if (p->watch.marks.fanned && p->story.openers.own == 0) {
        noteGap(&w->watch, GapNoFid, 0);
        p->watch.marks.fanned = 0;
    }
}

int readersOf(Watcher *w, Pipe *p)
{
    takeOpeners(w);
    takeChanges(w);
    return p->watch.marks.fanned ? readersAtOnce(&p->story) : -1;
}

int askReads(Watcher *w, Pipe *p)
{
    if (!p->watch.on)
        return -1;
    p->watch.draining = 1;
    if (!p->watch.reads &&
        watchReads(&w->watch, &p->watch.marks, p->watch.node, 1, p->watch.links) == -1)
        return -1;
    p->watch.reads = 1;
    return 0;
}

Verdict verdictOf(Watcher *w, Pipe *p, pid_t root)
{
    // The openers first: an opening that comes between is then told by
    // the changes too, never by the openers alone.
    takeOpeners(w);
    takeChanges(w);
    int any = p->watch.node != -1 ? p->watch.node : p->fd;
    if (root > 0 && any != -1)
        noteConsumerOpenings(w, p, root, any);
    Story told = p->story;
    // Openers that fanotify could not tell are not counted: the changes
    // alone then judge; a pipe not watched has only vell's own looks.
    Event untold;
    untold.kind = OpenersUntold;
    if (!p->watch.on || !p->watch.marks.fanned)
        noteEvent(&told, &untold);
    return judgeStory(&told, p->watch.on && p->watch.exact);
}

void noteFact(Pipe *p, EventKind kind)
{
    Event e;

    e.kind = kind;
    noteEvent(&p->story, &e);
}

void noteWatchGap(Watcher *w, int gap, int err)
{
    noteGap(&w->watch, gap, err);
}

void noteConsumerOpenings(Watcher *w, Pipe *p, pid_t root, int fd)
{
    Event e;

    e.kind = ConsumerHolds;
    e.count = openingsBelow(root, fd);
    // Where the system has no way at all, the build says so in its manual.
    if (e.count == -1 && errno != ENOSYS) {
        noteGap(&w->watch, GapNoProc, errno);
        (void)tellGaps(w, GapNoProc, GapNoProc);
    }
    noteEvent(&p->story, &e);
}

// What each gap leaves unseen, by bit.
static const char *const GapTexts[] = {
    "the FIFO's openings can't be watched (%s): a reopening before its close, or a "
    "reader that joins a pipe after bytes were taken, is not detected",
    "the openings of other processes can't be told apart (fanotify: %s): two readers "
    "of the FIFO at once are not detected",
    "the FIFO's openers can't be told apart (no file handle: %s): two readers of the "
    "FIFO at once are not detected",
    "the FIFO's openers can't be told apart (no fanotify mark: %s): two readers of the "
    "FIFO at once are not detected",
    "an opening could not be tied to its FIFO: two readers of the FIFO at once are not "
    "detected",
    "the consumer's openings of the FIFO can't be counted (%s): a process that opens it "
    "twice at once is not detected",
};

int tellGaps(Watcher *w, int want, int promised)
{
    int gaps = w->watch.gaps & want;

    for (int bit = 0; bit < static_cast<int>(sizeof GapTexts / sizeof GapTexts[0]);
         bit++) {
        int gap = 1 << bit;
        if (!(gaps & gap) || (w->told & gap))
            continue;
        w->told |= gap;
        char line[320];
        const char *why = w->watch.gapErr[bit] ? strerror(w->watch.gapErr[bit]) : "";
        (void)snprintf(line, sizeof line, GapTexts[bit], why);
        if (promised & gap)
            say("%s", line);
        else
            printMsg(line);
    }
    return gaps;
}

void reportVerdict(int which, Verdict v)
{
    if (v == Cut) {
        printErrorf(0,
                    "The reopening joined pipe(%d) and read its stream from the middle",
                    which);
        noteCause(0, "a reader opened the FIFO after bytes were taken from it, and read "
                     "the stream from its middle");
    } else if (v == Shared) {
        printErrorf(0,
                    "More than one reader opened pipe(%d): none of them can have the "
                    "whole stream",
                    which);
        noteCause(0, "the consumer opened the FIFO again before it closed it");
    } else if (v == Joined) {
        printErrorf(0,
                    "A second reader opened pipe(%d) while the first read it: whether "
                    "either had the whole stream can't be told",
                    which);
        noteCause(0, "a reader opened the FIFO while another read it");
    } else if (v == Untold) {
        printErrorf(0,
                    "The watch of pipe(%d) lost events: whether its reader had the "
                    "whole stream can't be told",
                    which);
        noteCause(0, "the watch of the FIFO lost events");
    }
}

void unwatchPipe(Watcher *w, Pipe *p)
{
    for (Pipe *&slot : w->pipes)
        if (slot == p)
            slot = nullptr;
    if (p->watch.on)
        unwatchFifo(&w->watch, &p->watch.marks, p->watch.node);
    if (p->watch.node != -1)
        (void)close(p->watch.node);
    p->watch.node = -1;
    p->watch.on = 0;
}

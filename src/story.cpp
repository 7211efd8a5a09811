#include "story.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "system.hpp"

// The run's one watch, and the pipes it watches now: a pipe being fed,
// the one held for the next opening, and one let go of but still judged.
static Watch TheWatch;
static Pipe *Watched[4];
static constexpr int MaxWatched = sizeof Watched / sizeof Watched[0];
static int HaveWatch = 0;

// Where the system could watch but this run cannot (the limit of
// instances or watches, say), the run goes on without, as where the
// system cannot, and says so.
static void noWatch()
{
    if (errno != ENOSYS)
        printError(1, "Can't watch the FIFO for reopenings");
}

int prepareWatch()
{
    HaveWatch = openWatch(&TheWatch) == 0;
    if (!HaveWatch)
        noWatch();
    return HaveWatch ? 0 : -1;
}

int haveWatch()
{
    return HaveWatch;
}

int tellsOpeners()
{
    return HaveWatch && openersSeen(&TheWatch);
}

int storyFd()
{
    return HaveWatch ? changeFd(&TheWatch) : -1;
}

int openersFd()
{
    return HaveWatch ? TheWatch.fan : -1;
}

int watchPipe(Pipe *p, const char *path, int exact, int links)
{
    int slot = 0;

    p->watched = p->took = p->cut = p->opens = p->closes = p->present = p->most = 0;
    p->draining = 0;
    p->openers = p->relinked = 0;
    if (!HaveWatch)
        return -1;
    while (slot < MaxWatched && Watched[slot] != nullptr)
        slot++;
    char self[64];
    const char *at =
        p->fd != -1 && descriptorPath(p->fd, self, sizeof self) == 0 ? self : path;
    p->node = slot == MaxWatched ? -1 : open(at, O_PATH | O_CLOEXEC);
    if (p->node == -1 || watchFifo(&TheWatch, &p->marks, p->node, 1, links) == -1) {
        if (slot == MaxWatched)
            errno = EMFILE;
        noWatch();
        if (p->node != -1)
            (void)close(p->node);
        p->node = -1;
        return -1;
    }
    Watched[slot] = p;
    p->watched = 1;
    p->exact = exact;
    p->links = links;
    p->reads = 1;
    return 0;
}

static Pipe *pipeOfWatch(int wd)
{
    for (Pipe *p : Watched)
        if (p != nullptr && p->marks.wd == wd)
            return p;
    return nullptr;
}

// One change of a pipe's story.  Once a reader has taken bytes, any
// opening is a reader that joins the stream in its middle: the one that
// took them closing and coming back, or another beside it.  The watch
// merges identical events in a row and can run out of room; what it
// cannot tell counts as a cut.
static void note(Pipe *p, int change)
{
    if (change & SeenOpen) {
        p->opens++;
        p->present++;
        p->most = p->present > p->most ? p->present : p->most;
        if (p->took)
            p->cut = 1;
    }
    if (change & SeenRead)
        p->took = 1;
    if (change & SeenReaderClose)
        p->closes++;
    if ((change & SeenReaderClose) && p->present > 0)
        p->present--;
    if (change & SeenLinks)
        p->relinked = 1;
}

void readStories()
{
    int change, wd;

    if (!HaveWatch)
        return;
    while ((change = nextChange(&TheWatch, &wd)) > 0) {
        if (change & SeenLost) {
            for (Pipe *p : Watched)
                if (p != nullptr)
                    p->cut = 1;
            continue;
        }
        Pipe *p = pipeOfWatch(wd);
        if (p != nullptr)
            note(p, change);
    }
    if (change == -1)
        for (Pipe *p : Watched)
            if (p != nullptr)
                p->cut = 1;
    // Once a first read is told, the reads ask for no more events, which
    // would cost the reader one a read.  The order that tells a cut still
    // holds: a cut is an opening told after bytes were taken, and took
    // stays set; the openings are still asked for, and the instance queues
    // every event in the order it came, so an opening that comes after that
    // read is told after it.
    for (Pipe *p : Watched)
        if (p != nullptr && p->took && p->reads && !p->draining &&
            watchReads(&TheWatch, &p->marks, p->node, 0, p->links) == 0)
            p->reads = 0;
}

void readOpeners()
{
    FileId id;
    int own, r;

    if (!HaveWatch)
        return;
    while ((r = nextOpener(&TheWatch, &id, &own)) > 0) {
        if (own)
            continue;
        for (Pipe *p : Watched)
            if (p != nullptr && p->marks.fanned && sameId(&p->marks.id, &id))
                p->openers++;
    }
    if (r == -1) // events were lost: what came cannot be told
        for (Pipe *p : Watched)
            if (p != nullptr)
                p->cut = 1;
}

int askReads(Pipe *p)
{
    if (!p->watched)
        return -1;
    p->draining = 1;
    if (!p->reads && watchReads(&TheWatch, &p->marks, p->node, 1, p->links) == -1)
        return -1;
    p->reads = 1;
    return 0;
}

int openersQueued()
{
    return HaveWatch ? ::openersQueued(&TheWatch) : -1;
}

Verdict verdictOf(Pipe *p, pid_t root)
{
    // The openers first: an opening that comes between is then told by
    // the changes too, never by the openers alone.
    readOpeners();
    readStories();
    if (!p->watched)
        return Whole;
    if (p->cut)
        return Cut;
    // Where every opening but vell's is told, openings one after the other
    // are fine so long as no reader took bytes before the next came (that
    // is a cut) and no two were open at once.  Two openers that the
    // changes do not tell apart opened at once: their openings were merged.
    if (p->exact && (p->most >= 2 || (p->openers >= 2 && p->openers > p->opens)))
        return Shared;
    // Where vell's own opening is among those told, or openings came
    // before the watch began, only processes tell openings apart.
    if (!p->exact && p->openers >= 2)
        return Shared;
    int any = p->node != -1 ? p->node : p->fd;
    if (root > 0 && any != -1 && openingsBelow(root, any) >= 2)
        return Shared;
    return Whole;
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
    }
}

void unwatchPipe(Pipe *p)
{
    for (Pipe *&w : Watched)
        if (w == p)
            w = nullptr;
    if (p->watched)
        unwatchFifo(&TheWatch, &p->marks, p->node);
    if (p->node != -1)
        (void)close(p->node);
    p->node = -1;
    p->watched = 0;
}

#include "story.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    if (errno == ENOSYS)
        return;
    noteGap(&TheWatch, GapNoWatch, errno);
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

    p->watched = 0;
    p->draining = 0;
    p->story = Story{};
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

void readStories()
{
    int change, wd;

    if (!HaveWatch)
        return;
    while ((change = nextChange(&TheWatch, &wd)) > 0) {
        if (change & SeenLost) {
            for (Pipe *p : Watched)
                if (p != nullptr)
                    p->story.cut = 1;
            continue;
        }
        Pipe *p = pipeOfWatch(wd);
        if (p != nullptr)
            noteChange(&p->story, change);
    }
    if (change == -1)
        for (Pipe *p : Watched)
            if (p != nullptr)
                p->story.cut = 1;
    // Once a first read is told, the reads ask for no more events, which
    // would cost the reader one a read.  The order that tells a cut still
    // holds: a cut is an opening told after bytes were taken, and took
    // stays set; the openings are still asked for, and the instance queues
    // every event in the order it came, so an opening that comes after that
    // read is told after it.
    for (Pipe *p : Watched)
        if (p != nullptr && p->story.took && p->reads && !p->draining &&
            watchReads(&TheWatch, &p->marks, p->node, 0, p->links) == 0)
            p->reads = 0;
}

void readOpeners()
{
    FanEvent e;
    int r;

    if (!HaveWatch)
        return;
    while ((r = nextOpener(&TheWatch, &e)) > 0) {
        // An event that names no file cannot be given to any one pipe:
        // no pipe's openers can be counted from now on.
        if (e.id.len == 0)
            noteGap(&TheWatch, GapNoFid, EPROTO);
        for (Pipe *p : Watched)
            if (p != nullptr && e.id.len == 0)
                openersUnknown(&p->story);
            else if (p != nullptr && p->marks.fanned && sameId(&p->marks.id, &e.id))
                noteOpener(&p->story, &e);
    }
    if (r == -1) // events were lost: what came cannot be told
        for (Pipe *p : Watched)
            if (p != nullptr)
                p->story.cut = 1;
}

void checkOwnOpening(Pipe *p)
{
    // vell's own opening is queued in its open(2), before it returns: a
    // group that has not told it cannot be trusted to tell the others'.
    readOpeners();
    if (p->marks.fanned && p->story.openers.own == 0) {
        noteGap(&TheWatch, GapNoFid, 0);
        p->marks.fanned = 0;
    }
}

int readersOf(Pipe *p)
{
    readOpeners();
    readStories();
    return p->marks.fanned ? readersAtOnce(&p->story) : -1;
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

Verdict verdictOf(Pipe *p, pid_t root)
{
    // The openers first: an opening that comes between is then told by
    // the changes too, never by the openers alone.
    readOpeners();
    readStories();
    if (!p->watched)
        return Whole;
    Story told = p->story;
    // Openers that fanotify could not tell are not counted: the changes
    // alone then judge.
    if (!p->marks.fanned)
        openersUnknown(&told);
    Verdict v = judgeStory(&told, p->exact);
    if (v != Whole)
        return v;
    int any = p->node != -1 ? p->node : p->fd;
    if (root > 0 && any != -1 && consumerOpenings(root, any) >= 2)
        return Shared;
    return Whole;
}

void noteWatchGap(int gap, int err)
{
    noteGap(&TheWatch, gap, err);
}

int consumerOpenings(pid_t root, int fd)
{
    int n = openingsBelow(root, fd);

    // Where the system has no way at all, the build says so in its manual.
    if (n == -1 && errno != ENOSYS) {
        noteGap(&TheWatch, GapNoProc, errno);
        (void)tellGaps(GapNoProc, GapNoProc);
    }
    return n;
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

int tellGaps(int want, int promised)
{
    static int told = 0;
    int gaps = TheWatch.gaps & want;

    for (int bit = 0; bit < static_cast<int>(sizeof GapTexts / sizeof GapTexts[0]);
         bit++) {
        int gap = 1 << bit;
        if (!(gaps & gap) || (told & gap))
            continue;
        told |= gap;
        char line[320];
        const char *why = TheWatch.gapErr[bit] ? strerror(TheWatch.gapErr[bit]) : "";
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

#include "rules.hpp"

// Once a reader has taken bytes, an opening is a reader that joins the
// stream in its middle.  Where a reader's close came between, it is the
// one that took them coming back, or another after it: a cut.  Where none
// did, the reader that took them may still be there, and whether the one
// that joined took any of the rest cannot be told from what inotify
// tells: a join, as loud as a cut.  inotify merges identical events in a
// row, which changes neither: a merged opening is still after the read.
static void noteChange(Story *s, int change)
{
    if (change & SeenOpen) {
        s->opens++;
        s->present++;
        s->mostAtOnce = s->present > s->mostAtOnce ? s->present : s->mostAtOnce;
        if (s->took && s->closes > s->closesEarly)
            s->cameBack = 1;
        else if (s->took)
            s->joined = 1;
    }
    if (change & SeenRead)
        s->took = 1;
    if (change & SeenReaderClose) {
        s->closes++;
        s->closesEarly += !s->took;
    }
    if ((change & SeenReaderClose) && s->present > 0)
        s->present--;
    if (change & SeenLinks)
        s->relinked = 1;
    if (change & SeenLost)
        s->lost = 1;
}

static void noteOpener(Story *s, const FanEvent *e)
{
    Openers *o = &s->openers;

    if (e->overflow) {
        s->lost = 1;
        return;
    }
    if (e->own) {
        o->own++;
        return;
    }
    if (e->pid <= 0) {
        o->anonymous++;
        return;
    }
    for (int i = 0; i < o->npids; i++)
        if (o->pids[i] == e->pid)
            return;
    if (o->npids < static_cast<int>(sizeof o->pids / sizeof o->pids[0]))
        o->pids[o->npids++] = e->pid;
    else
        o->beyond++;
}

void noteEvent(Story *s, const Event *e)
{
    switch (e->kind) {
    case Changed:
        noteChange(s, e->change);
        break;
    case Opened:
        noteOpener(s, &e->opener);
        break;
    case OpenersUntold:
        s->openers.unknown = 1;
        break;
    case WatchLost:
        s->lost = 1;
        break;
    case ConsumerHolds:
        s->held = e->count > s->held ? e->count : s->held;
        break;
    case OldPipeMet:
        s->oldPipe = 1;
        break;
    case ReaderStayed:
        s->readerStayed = 1;
        break;
    }
}

int anythingCame(const Story *s)
{
    return s->opens > 0 || s->lost;
}

int openersOf(const Story *s)
{
    const Openers *o = &s->openers;

    return o->unknown ? -1 : o->anonymous + o->npids + o->beyond;
}

int readersAtOnce(const Story *s)
{
    int others = openersOf(s);

    // A reader that closed before any byte was taken read nothing: the
    // stream is still whole for the one that reads it.  Closes that came
    // in a row were merged, so this may count too many, never too few.
    return others < 0 ? -1 : others - s->closesEarly;
}

Verdict judgeStory(const Story *s, int exact)
{
    int others = openersOf(s);

    // What was seen happen outranks what could not be seen.
    if (s->cameBack || s->oldPipe)
        return Cut;
    // The consumer's processes holding two openings at once, or a reader
    // there that no opening told, share the stream however close they came.
    if (s->held >= 2 || s->readerStayed)
        return Shared;
    // Where every opening but vell's is told, openings one after the other
    // are fine so long as no reader took bytes before the next came and no
    // two were open at once.  Two openers that the changes do not tell
    // apart opened at once: their openings were merged.
    if (exact && (s->mostAtOnce >= 2 || (others >= 2 && others > s->opens)))
        return Shared;
    if (s->joined)
        return Joined;
    if (s->lost)
        return Untold;
    // Where vell's own opening is among those told, or openings came
    // before the watch began, only processes tell openings apart: two that
    // may have read at once share the stream.
    if (!exact && readersAtOnce(s) >= 2)
        return Shared;
    return Whole;
}

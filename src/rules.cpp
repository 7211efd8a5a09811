#include "rules.hpp"

// Once a reader has taken bytes, any opening is a reader that joins the
// stream in its middle: the one that took them closing and coming back,
// or another beside it.  inotify merges identical events in a row and can
// run out of room; what it cannot tell counts as a cut (the caller's).
void noteChange(Story *s, int change)
{
    if (change & SeenOpen) {
        s->opens++;
        s->present++;
        s->mostAtOnce = s->present > s->mostAtOnce ? s->present : s->mostAtOnce;
        if (s->took)
            s->cut = 1;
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
}

void noteOpener(Story *s, const FanEvent *e)
{
    Openers *o = &s->openers;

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

void openersUnknown(Story *s)
{
    s->openers.unknown = 1;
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

    if (s->cut)
        return Cut;
    // Where every opening but vell's is told, openings one after the other
    // are fine so long as no reader took bytes before the next came (that
    // is a cut) and no two were open at once.  Two openers that the
    // changes do not tell apart opened at once: their openings were merged.
    if (exact && (s->mostAtOnce >= 2 || (others >= 2 && others > s->opens)))
        return Shared;
    // Where vell's own opening is among those told, or openings came
    // before the watch began, only processes tell openings apart: two that
    // may have read at once share the stream.
    if (!exact && readersAtOnce(s) >= 2)
        return Shared;
    return Whole;
}

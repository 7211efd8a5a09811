// The watch's rules: what the events told of one pipe say of its stream.
// Pure, and the only place a verdict is given: events go in as the watch
// and vell's own looks found them, in the order they came, and a verdict
// comes out, so that the rules are tested on the events of any kernel
// without one.  A new rule goes here; a new kind of event is events.hpp's.
#ifndef VELL_RULES_HPP
#define VELL_RULES_HPP

#include "events.hpp"

// What a pipe's story says of its stream.  All but Whole fail the step.
enum Verdict {
    Whole,  // one opening read it, from byte 0
    Cut,    // a reader came back, or came, after bytes were taken and the
            // reader that took them had closed
    Shared, // two openings read it at once
    Joined, // a reader opened it beside the one reading it, after bytes
            // were taken: whether it read any of them cannot be told
    Untold, // the watch lost events: what happened cannot be told
};

// The processes that fanotify told opened a pipe, other than vell.  A
// process's events are one while unread, and may be several once read:
// those told by pid count once; those whose pid the listener may not
// know (0, for an unprivileged one) count each.
struct Openers {
    int own = 0;       // vell's own openings told
    int anonymous = 0; // events of processes told without a pid
    int npids = 0;     // processes told by pid
    int32_t pids[16] = {};
    int beyond = 0;  // processes past the room of pids, each counted
    int unknown = 0; // an event could not be tied to a file: no count
};

// A pipe's story: what its events told, in the order they came.
struct Story {
    int took = 0;         // a reader has taken bytes
    int opens = 0;        // the openings told
    int closes = 0;       // the readers' closes told
    int closesEarly = 0;  // of those, the ones before any byte was taken
    int present = 0;      // readers that the openings and closes told leave open
    int mostAtOnce = 0;   // the most there were at once
    int relinked = 0;     // its links changed
    int cameBack = 0;     // an opening after a read and a close since
    int joined = 0;       // an opening after a read, no close between
    int lost = 0;         // the watch lost events
    int held = 0;         // the most openings the consumer held at once
    int oldPipe = 0;      // an opening met a pipe vell had let go of
    int readerStayed = 0; // a reader no opening told
    Openers openers;
};

void noteEvent(Story *s, const Event *e);

// Whether anything has come to the pipe: an opening, or a loss that may
// hide one.
int anythingCame(const Story *s);

// The other processes told opening it, or -1 where that is not known.
int openersOf(const Story *s);

// The readers that may have read at once: the other processes told, less
// the readers that closed before anything was taken; -1 where unknown.
int readersAtOnce(const Story *s);

// What the story says.  exact: the watch began before anyone but vell
// could open the pipe and after vell's own openings, so that every opening
// told is another process's.
Verdict judgeStory(const Story *s, int exact);

#endif

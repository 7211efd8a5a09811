// The watch's rules: what the events told of one pipe say of its stream.
// Pure: events go in as the watch read them, a verdict comes out, so that
// the rules are tested on the events of any kernel without one.
#ifndef VELL_RULES_HPP
#define VELL_RULES_HPP

#include <sys/types.h>

#include "watch.hpp"

// What a pipe's story says of its stream.
enum Verdict {
    Whole,  // one opening read it, from byte 0
    Cut,    // a reader joined it after bytes were taken
    Shared, // two openings shared it
};

// The processes that fanotify told opened a pipe, other than vell.  A
// process's events are one while unread, and may be several once read:
// those told by pid count once; those whose pid the listener may not
// know (0, for an unprivileged one) count each.
struct Openers {
    int own = 0;       // vell's own openings told
    int anonymous = 0; // events of processes told without a pid
    int npids = 0;     // processes told by pid
    pid_t pids[16] = {};
    int beyond = 0;  // processes past the room of pids, each counted
    int unknown = 0; // an event could not be tied to a file: no count
};

// A pipe's story, in the order the events came.
struct Story {
    int took = 0;        // a reader has taken bytes
    int cut = 0;         // an opening came after that, or the watch lost track
    int opens = 0;       // the openings told
    int closes = 0;      // the readers' closes told
    int closesEarly = 0; // of those, the ones before any byte was taken
    int present = 0;     // readers that the openings and closes told leave open
    int mostAtOnce = 0;  // the most there were at once
    int relinked = 0;    // its links changed
    Openers openers;
};

// Takes in one inotify change (Seen bits of watch.hpp).
void noteChange(Story *s, int change);

// Takes in one fanotify event that names this pipe's FIFO.
void noteOpener(Story *s, const FanEvent *e);

// Notes that the openers of s can no longer be counted.
void openersUnknown(Story *s);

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

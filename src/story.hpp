// A pipe that vell feeds, or holds for an opening, and its story as the
// run's one watch tells it: its openings, readers' closes and reads, in
// order, and how many processes opened it.  From the story: whether a
// reader opened it after bytes were taken from it (a cut: that reader
// reads the stream from its middle), and whether two openings shared it
// (each would read a part of the stream).
#ifndef VELL_STORY_HPP
#define VELL_STORY_HPP

#include <sys/types.h>

#include "events.hpp"
#include "rules.hpp"
#include "watch.hpp"

// The run's one watch, and the pipes it watches now: a pipe being fed,
// the one held for the next opening, and one let go of but still judged.
struct Pipe;
struct Watcher {
    Watch watch;
    Pipe *pipes[4] = {};
    int have = 0; // the run has a watch
    int told = 0; // the gaps said so far
};

// A pipe's watch, through a descriptor of its own that neither reads nor
// writes (O_PATH), so that it is watched until vell is done with it.
struct PipeWatch {
    Marks marks;      // where its events are told apart
    int node = -1;    // the O_PATH descriptor
    int on = 0;       // its story is told
    int exact = 0;    // watched before anyone but vell could open it, and
                      // after vell's own openings: every opening told is
                      // another process's
    int links = 0;    // the changes of its links are asked for
    int reads = 0;    // its reads are still asked for: only until the first,
    int draining = 0; // and again while vell waits for the rest to be taken
};

struct Pipe {
    int fd = -1;             // vell's write end, -1 once let go
    int opening = 0;         // the opening it serves: 1 the first
    PipeWatch watch;         // how the run's watch watches it
    Story story;             // what the watch told of it (rules.hpp)
    int unmarked = 0;        // it was to be marked when let go of, and could not be
    Verdict verdict = Whole; // what its story told when vell let go of it
};

// Makes the run's watch, before the first opening.  Returns 0, or -1
// where the run can have none; where the system could watch, the line
// says so.
int prepareWatch(Watcher *w);

int haveWatch(const Watcher *w);

// Watches p's FIFO from now until it is unwatched: the one p->fd has
// open, or with p->fd -1 the one path names (through a symbolic link).  With exact,
// nobody but vell can have opened it yet, and vell will not open it again; with links,
// the changes of its links are told too.  Returns 0, or -1 when it cannot
// be watched; where the run had a watch, the line says so.
int watchPipe(Watcher *w, Pipe *p, const char *path, int exact, int links);

// The descriptor that a wait includes to hear of a watched pipe's news,
// or -1.
int changesFd(const Watcher *w);

// The descriptor of the watch's openers, or -1.
int openersFd(const Watcher *w);

// Takes in every change the watch has told, into the stories of the
// pipes watched.  Once a reader has taken bytes of a pipe, its reads are
// no longer asked for: an opening after that is a cut whatever comes
// between, and only the first read tells it.
void takeChanges(Watcher *w);

// Asks for p's reads again, each of which is then told: so that a wait
// for its reader to take what is left ends when it has.  Returns 0, or -1
// where p is not watched.
int askReads(Watcher *w, Pipe *p);

// Takes in the openers fanotify has told, each event by its own length,
// into the stories of the pipes whose FIFO it names.
void takeOpeners(Watcher *w);

// Checks, once vell itself has opened p's FIFO, that fanotify told that
// opening as vell's and of this FIFO; where not, its openers are not told
// apart for the run (a gap).
void checkOwnOpening(Watcher *w, Pipe *p);

// The readers of p that may have read at once, as the openers and changes
// told so far say: -1 where its openers are not told apart.
int readersOf(Watcher *w, Pipe *p);

// Says, once each, what the watch cannot see in this run that the run
// relies on (the gaps of watch.hpp among want), with why: in the trail
// where the run can do without, with say() where a promised detection is
// off.  Returns the gaps there are among want.
int tellGaps(Watcher *w, int want, int promised);

// Notes a gap of the watch (watch.hpp's, or GapNoProc), errno err.
void noteWatchGap(Watcher *w, int gap, int err);

// The consumer's openings could not be counted through the system's
// process table.
constexpr int GapNoProc = 32;

// Tells p's story how many openings of the file fd has open the processes
// below root hold (openingsBelow); where that cannot be counted, the gap is
// noted and said.
void noteConsumerOpenings(Watcher *w, Pipe *p, pid_t root, int fd);

// Tells p's story a fact that vell's own look found.
void noteFact(Pipe *p, EventKind kind);

// Reads everything, and says what p's story tells of its stream (the
// rules' verdict).  With root above 0, the openings that the processes
// below root hold of it are counted first.
Verdict verdictOf(Watcher *w, Pipe *p, pid_t root);

// Writes the line of a verdict other than Whole of the pipe of opening
// which, and notes it as the cause of the failure.
void reportVerdict(int which, Verdict v);

void unwatchPipe(Watcher *w, Pipe *p);

#endif

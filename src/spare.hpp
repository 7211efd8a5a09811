// The spare FIFO: the one that the next opening reaches, two ways behind
// one interface: a private FIFO in a directory of vell's, or a twin put in
// the place of a FIFO that vell was given.  Either is made under a name of its own, held
// open for reading and writing (so that an opening, even one that does not wait, finds a
// writer and is told at once), its write end opened and watched, all before anyone can
// open it, and only then given the name that the consumer opens: so that every opening
// reaches a pipe of its own, and a second opening that comes while the first is read is
// seen.  Where the system cannot watch, nothing is held: the FIFO takes the name at once,
// and an opening is waited for in vell's own opening of it.
#ifndef VELL_SPARE_HPP
#define VELL_SPARE_HPP

#include <climits>
#include <cstdint>

#include <sys/stat.h>

#include "replace.hpp"
#include "story.hpp"

struct Spare;

// How a driver's spare FIFOs are made, and given and then rid of the name
// the consumer opens: a private FIFO in a directory of vell's, or a twin
// of the FIFO given.  Each call is handed the spare, its place set.
struct SpareWays {
    // Makes its FIFO in place under a name of its own (n->tmp), what it is
    // in n->id; orig is an opening of the FIFO given, or -1.  0, or -1 with
    // the reason in place->why or errno.
    int (*make)(Spare *n, int orig);
    // Gives it the name.  0, or -1 with errno set.
    int (*give)(Spare *n);
    // The name goes from it: a reopening finds none, or a FIFO that
    // nothing writes.
    void (*takeAway)(Watcher *w, Spare *n);
};

struct Spare {
    const SpareWays *ways = nullptr;
    Pipe pipe;                   // its write end, once held, and its story
    int hold = -1;               // held for reading and writing, or -1 where not held
    int named = 0;               // it has the name the consumer opens
    struct stat id;              // what it is
    char tmp[NAME_MAX + 1] = ""; // its name before it takes that one
    FifoEntry *place = nullptr;  // where it is made
};

// Makes the next FIFO in place the ways say (orig as SpareWays has it), for
// opening which; with hold, held and watched where the system can.
// Returns 0, or -1 with the reason in place->why or errno.
int makeSpare(Watcher *w, Spare *n, const SpareWays *ways, FifoEntry *place, int orig,
              int which, int hold);

// Gives it the name the consumer opens.  Returns 0, or -1 with errno set.
int giveName(Spare *n);

// How a wait for the next opening ends.
enum OpeningWait {
    OpeningCame, // the next FIFO was opened
    OpeningLate, // the deadline came first
    WaitStopped, // stopFd became readable first
    WaitFailed,  // the wait failed (errno), or the name no longer names
                 // the FIFO (ENOENT)
};

// Waits for an opening of n, until deadline (-1: without end) or until
// stopFd (-1: none) is readable.  Where n is not held, vell's own opening
// of its name is the wait, and its write end is then n's.
OpeningWait awaitOpening(Watcher *w, Spare *n, const char *path, int64_t deadline,
                         int stopFd);

// Takes the opening that came: the hold is let go, so that the consumer
// is the FIFO's only reader; n->pipe is then the opening's.
void takeOpening(Spare *n);

// The name goes from n, as its ways take it away (path is the name).  Then, with
// grace, after a moment for an opening under way to complete, says whether
// one came, which the caller may serve (n->pipe then writes to it) or must
// refuse: 1 or 0.
int unnameSpare(Watcher *w, Spare *n, const char *path, int grace);

// Lets go of all n holds.
void dropSpare(Watcher *w, Spare *n);

#endif

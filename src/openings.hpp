// The FIFO's openings by vell: opening it for writing, waiting for a
// reader, and checking what was opened; and the pipe's state as vell sees
// it on its write end: whether its reader is gone, what it has not taken,
// what room is left, and the waits for its reader to take the rest or to
// close.
#ifndef VELL_OPENINGS_HPP
#define VELL_OPENINGS_HPP

#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

#include "io.hpp"
#include "story.hpp"

// Opens path, whose pipe p is watched from before vell opens it, for
// writing as openFifo does; where the watch tells other processes'
// openings apart, the FIFO is held for reading and writing while vell
// waits, so that a reader that opens it without waiting for a writer
// finds one, and another's opening ends the wait at once.
int openWatched(Watcher *w, const char *path, Pipe *p, int64_t deadline);

// Ends the run unless fd is a FIFO (with expect, that very FIFO); its
// identity goes to *id.
void checkFifo(int fd, const struct stat *expect, struct stat *id);

// Looks at p's opening, before anything was written to it, for a pipe
// vell let go of (bytes in it, or the size markPipe gave it), and tells
// p's story what it found.
void lookForFirstPipe(Pipe *p);

// How a wait for the reader ends.
enum ReaderEnd {
    TookAll,    // it took every byte written
    LeftUnread, // it closed with bytes unread
    NotInTime,  // the deadline came first
    OpenedNext, // the next FIFO (next) was opened, and this reader took no
                // more in the grace that followed (ReopenGraceUs)
    NotKnown,   // what it left could not be read (FIONREAD failed)
};

// Whether the FIFO held for the next opening (next, or null) has been
// opened: as its watch tells, or, where nothing watches it, as vell's own
// opening of path (non-null there) shows, whose write end is then next's.
int nextOpened(Pipe *next, const char *path);

// Waits until the reader of p has taken every byte written, or closed,
// or deadline (-1: without end) comes, or the FIFO held for the next
// opening (next, or null; reached by nextPath where nothing watches it)
// is opened while this reader stays and takes nothing.  *unread is what
// it left.
ReaderEnd awaitTaken(Watcher *w, Pipe *p, Pipe *next, const char *nextPath,
                     int64_t deadline, int64_t *unread);

// Lets go of p's end, marked (p->unmarked set where it cannot be), so that
// its reader gets its end of file, and waits on the watch until that
// reader closes, or deadline comes.  Returns 1 when it closed (or a cut
// was told), 0 when the deadline came.
int awaitReaderClose(Watcher *w, Pipe *p, int64_t deadline);

// Lets go of p: closes vell's end (the reader gets its end of file), and
// judges its story, the openings held below root counted where root is
// above 0; where the watch began after openings may have come, its readers'
// closes are awaited first (a moment at most).  With mark, the pipe is
// marked first (markPipe), and p->unmarked set where it could not be.  The
// watch ends with it.
Verdict letGoPipe(Watcher *w, Pipe *p, pid_t root, int mark);

// A pass has failed: closes p's end, errno kept, and ends its watch.
void dropPipe(Watcher *w, Pipe *p);

#endif

// The FIFO and its reader: the checked, timed openings, the wait for the
// first reader's close, and whether input or the reader's departure comes
// first.
#ifndef VELL_FIFO_HPP
#define VELL_FIFO_HPP

#include <climits>
#include <csignal>

#include <sys/stat.h>
#include <sys/types.h>

// Opens fifoName for writing, waiting at most seconds for a reader; the
// alarm's handler ends the process when none comes.  Returns the
// descriptor, or -1 with errno set.
int timedOpen(const char *fifoName, int seconds);

// Opening `which` ("1" or "2") of fifoName by timedOpen; ends the run when
// it fails or is not a FIFO (with expect, not that very FIFO).  The
// descriptor's identity goes to *id.
int openFifo(const char *fifoName, const char *which, int seconds,
             const struct stat *expect, struct stat *id);

// Ends the run unless fd is a FIFO (with expect, that very FIFO); its
// identity goes to *id.
void checkFifo(int fd, const struct stat *expect, struct stat *id);

// The input has ended while the first reader may still hold the FIFO.
// With a watch of the FIFO's openings and closes (watchFd, which this
// takes over; -1 where none could be made), closes fd at once, so that the reader gets
// its end of file, and waits until that reader has closed its opening; without one, keeps
// fd until no reader is left.  The alarm (seconds) bounds the wait.  Returns 0; -2 when a
// close had already been seen and a reader was there again (a rejoin); -1 with errno set
// when the wait itself fails.
int awaitFirstClose(int fd, int seconds, int watchFd);

// Whether the watch of the FIFO that fd writes has seen a reader's close:
// 0 no, 1 yes and none is left, 2 yes and one is there again, which is a
// reader that rejoined the pipe; -1 with errno set.
int closeSeen(int watchFd, int fd);

// Right after vell let go of its write end: whether the watch saw an
// opening before that close, a reader that joined the old pipe; 1 or 0,
// or -1 with errno set.
int openedBeforeLetGo(int watchFd);

// Waits until inFd has input (or its end) or the FIFO written by outFd has
// no reader left.  Returns 1 for input, with *avail the bytes that can be
// read without waiting (at least 1), 0 when the reader has gone, -1 with
// errno set on failure.
int awaitInputOrClose(int inFd, int outFd, long *avail);

// Whether the FIFO written by fd has lost its last reader: 1 or 0, or -1.
int readerGone(int fd);

// The bytes in the pipe fd writes to that no reader has taken, or -1.
long unreadBytes(int fd);

// Whether a and b are the same file.
int sameFile(const struct stat *a, const struct stat *b);

#endif

// The FIFO and its reader: the checked, timed openings, the FIFO that takes
// the operand's place for a second opening, the wait for the first reader's
// close, and whether input or the reader's departure comes first.
#ifndef VELL_FIFO_HPP
#define VELL_FIFO_HPP

#include <climits>
#include <csignal>

#include <sys/stat.h>

// The new FIFO's temporary name while it exists, for a signal handler.
extern char FifoTmpName[PATH_MAX];
extern volatile sig_atomic_t FifoTmpExists;

// Blocks the signals whose handler removes the temporary names, so that a
// name and its flag change together; *old is the mask to restore.
void holdEndSignals(sigset_t *old);

// Opens fifoName for writing, waiting at most seconds for a reader; the
// alarm's handler ends the process when none comes.  Returns the
// descriptor, or -1 with errno set.
int timedOpen(const char *fifoName, int seconds);

// Opening `which` ("1" or "2") of fifoName by timedOpen; ends the run when
// it fails or is not a FIFO (with expect, not that very FIFO).  The
// descriptor's identity goes to *id.
int openFifo(const char *fifoName, const char *which, int seconds,
             const struct stat *expect, struct stat *id);

// Puts a new FIFO with the same mode, owner and group in the place of
// fifoName, which fd has open, so that later openings of the path reach it
// and never the pipe fd writes to.  Returns 0 with the new FIFO's identity
// in *fresh, or -1 when that cannot be done exactly; the path is then as
// it was.
int replaceFifo(const char *fifoName, int fd, struct stat *fresh);

// The input has ended while the first reader may still hold the FIFO.
// Closes fd at once, so that the reader gets its end of file, then waits
// under the alarm (seconds) until that reader has closed its opening.
// Returns 0, or -1 with errno set when the wait itself fails.
int awaitFirstClose(const char *fifoName, int fd, int seconds);

// Waits until inFd has input (or its end) or the FIFO written by outFd has
// no reader left.  Returns 1 for input, with *avail the bytes that can be
// read without waiting (at least 1), 0 when the reader has gone, -1 with
// errno set on failure.
int awaitInputOrClose(int inFd, int outFd, long *avail);

// Asks for fd, when it is a pipe smaller than size, to hold size bytes.
void enlargePipe(int fd, int size);

#endif

// The FIFO and its reader: the checked, timed openings, the wait for the
// first reader's close, and whether input or the reader's departure comes
// first.  All Linux-only code of vell is in fifo.cpp.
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
// Closes fd at once, so that the reader gets its end of file, then waits
// under the alarm (seconds) until that reader has closed its opening.
// Returns 0, or -1 with errno set when the wait itself fails.
int awaitFirstClose(const char *fifoName, int fd, int seconds);

// Waits until inFd has input (or its end) or the FIFO written by outFd has
// no reader left.  Returns 1 for input, with *avail the bytes that can be
// read without waiting (at least 1), 0 when the reader has gone, -1 with
// errno set on failure.
int awaitInputOrClose(int inFd, int outFd, long *avail);

// Whether the FIFO written by fd has lost its last reader: 1 or 0, or -1.
int readerGone(int fd);

// Holds the FIFO path open for reading and writing, so that a reader's
// opening, even one that does not wait, finds a writer, and watches for
// that opening.  Returns the held descriptor with the watch in *watchFd,
// or -1 (and -1 there) where openings cannot be watched.
int holdForOpening(const char *path, int *watchFd);

// Waits for the next event of the watch.  Returns 0, or -1 with errno set
// (EINTR when a signal came first).
int readEvent(int watchFd);

// The bytes in the pipe fd writes to that no reader has taken, or -1.
long unreadBytes(int fd);

// Whether path has an access ACL, or one cannot be ruled out.
int hasAccessAcl(const char *path);

// Whether a and b are the same file.
int sameFile(const struct stat *a, const struct stat *b);

// Asks for fd, when it is a pipe smaller than size, to hold size bytes, or
// as near to that as the system allows.  Returns the pipe's size, or -1
// when fd is not a pipe (or its size cannot be known).
int growPipe(int fd, int size);

// Moves at most len bytes from inFd, at *off (which moves on) or, with off
// null, at its file position, into the pipe outFd, without a copy through
// user space.  Returns the count, 0 at end of input, or -1 with errno set
// (ENOSYS where the system cannot).
ssize_t spliceToPipe(int inFd, off_t *off, int outFd, size_t len);

// Copies at most len bytes from inFd's file position to outFd's, inside
// the kernel; both positions move on.  Returns the count, 0 at end of
// input, or -1 with errno set (ENOSYS where the system cannot).
ssize_t copyRange(int inFd, int outFd, size_t len);

#endif

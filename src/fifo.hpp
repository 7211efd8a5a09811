// The FIFO's whole story: the checked, timed openings; the watch of every
// pipe vell writes, for a reader that joins it in the middle of the
// stream; letting go of a pipe and the checks for such a cut; the wait for
// the first reader's close; whether input or the reader's departure comes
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

// Opening number which of fifoName by timedOpen; ends the run when it
// fails or is not a FIFO (with expect, not that very FIFO).  The
// descriptor's identity goes to *id.
int openFifo(const char *fifoName, int which, int seconds, const struct stat *expect,
             struct stat *id);

// Ends the run unless fd is a FIFO (with expect, that very FIFO); its
// identity goes to *id.
void checkFifo(int fd, const struct stat *expect, struct stat *id);

// Makes the watch of the run's pipes, before the first opening.  Returns
// 0, or -1 where the run can have none; where the system could watch, the
// line says so.
int prepareWatch();

// Whether the run has a watch (prepareWatch made it, and it still serves).
int haveWatch();

// Watches the pipe that fd (an opening of path) writes to, from now until
// vell lets go of it, for a reader that joins it in the middle of the
// stream.  Returns 0, or -1 when it cannot be watched; where the run had
// a watch, the line says so, and the run goes on without one.
int watchPipe(int fd, const char *path);

// Whether the current pipe is watched.
int pipeWatched();

// Whether an opening has joined the current pipe, that of opening which,
// after a reader took bytes from it (or the watch could not tell): a
// reader that reads the stream from its middle.  1, with the line that
// says so written, or 0; always 0 for a pipe that is not watched.
int pipeCut(int which);

// Whether the opening fd, before anything was written to it, meets the
// first opening's pipe again (bytes in it, or the size vell gave it when
// it let go): a cut in it, with the line that says so written.  1 or 0.
int metFirstPipe(int fd);

// Lets go of the pipe of opening which: closes fd, vell's write end, and
// ends its watch.  Returns pipeCut(which) as it stands after the close.
int letGoPipe(int fd, int which);

// A pass has failed: closes fd, errno kept for the caller's report, and
// ends the watch of its pipe, whose story no longer matters.
void dropPipe(int fd);

// The input has ended while the first reader may still hold the pipe: fd
// is closed, so that the reader gets its end of file, and its close is
// awaited on the watch, at most seconds (the alarm).  Returns 0; 1 for a
// cut (pipeCut, its line written); -1 with errno set when the wait itself
// fails.
int awaitFirstClose(int fd, int seconds);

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

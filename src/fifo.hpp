// The FIFO and its reader: the timed open, the wait for the first reader's
// close, and whether input or the reader's departure comes first.
#ifndef VELL_FIFO_HPP
#define VELL_FIFO_HPP

// Opens fifoName for writing, waiting at most seconds for a reader; the
// alarm's handler ends the process when none comes.  Returns the
// descriptor, or -1 with errno set.
int timedOpen(const char *fifoName, int seconds);

// The input has ended while the first reader may still hold the FIFO.
// Closes fd at once, so that the reader gets its end of file, then waits
// under the alarm (seconds) until that reader has closed its opening.
// Returns 0, or -1 with errno set when the wait itself fails.
int awaitFirstClose(const char *fifoName, int fd, int seconds);

// Waits until inFd has input (or its end) or the FIFO written by outFd has
// no reader left.  Returns 1 for input, 0 when the reader has gone, -1 with
// errno set on failure.
int awaitInputOrClose(int inFd, int outFd);

#endif

// The leaf operations on descriptors that every part above uses: a write
// that never loses a partial count, the timed opening of a FIFO for
// writing, and a pipe as its write end sees it (its reader gone, its
// unread bytes, its room, its mark).  Nothing here knows of a run.
#ifndef VELL_IO_HPP
#define VELL_IO_HPP

#include <cstdint>

#include <poll.h>
#include <sys/stat.h>

// The longest pause between two tries of an opening, or two looks at a
// pipe without a watch, in microseconds: short beside a consumer's start,
// long beside the cost of one try.
constexpr int MaxTick = 5000;

// Writes all len bytes to a file or a descriptor that waits, going on
// after a partial count or an interruption.  Returns 0, or -1 with errno
// set.  A block of zero bytes is still handed to write once.  A write that
// takes nothing of a non-empty block fails.
int writeAll(int fd, const char *buf, int len);

// Waits up to tick microseconds (never past deadline, -1: none) for fds,
// acting on a signal that ends the wait.  Returns what awaitReady returns,
// EINTR as 0.
int pauseUpTo(struct pollfd *fds, int n, int tick, int64_t deadline);

// Opens path for writing, the write end non-blocking, waiting until
// deadline (-1: without end) for a reader.  Returns the descriptor; -1
// with errno ETIMEDOUT when no reader came in time, or the open's errno;
// -2 when stopFd (-1: none) became readable first.
int openFifo(const char *path, int64_t deadline, int stopFd);

// A writer's opening of the FIFO path that does not wait: it succeeds only
// where a reader has the FIFO open or waits in its opening (fifo(7)), and
// fails with ENXIO where none does.  The descriptor, or -1.
int openWriteEnd(const char *path);

int sameFile(const struct stat *a, const struct stat *b);

// Whether the FIFO written by fd has lost its last reader: 1 or 0, or -1
// with errno set.
int readerGone(int fd);

// The bytes in the pipe fd writes to that no reader has taken, or -1
// where they cannot be known (never "none").
int64_t unreadBytes(int fd);

// The room, in whole pages, in a pipe of size bytes that holds unread
// bytes, or -1 where either is not known (below 0).
int64_t roomIn(int64_t size, int64_t unread);

// Makes a pipe vell lets go of larger than new pipes are, so that a later
// opening tells it from a new one.  Returns 0, or -1 where it cannot be
// marked (its size not known, or the user's share of pipe pages spent):
// then no later opening can tell it.
int markPipe(int fd);

#endif

// What only some systems can do, behind one guard: watching a FIFO's
// openings and closes, growing a pipe, moving a file's pages without a copy
// through user space, a descriptor's path and its extended attributes.
// Elsewhere (or built with VELL_PORTABLE) each has a stand-in that tells
// the caller it cannot.
#ifndef VELL_SYSTEM_HPP
#define VELL_SYSTEM_HPP

#include <cstddef>

#include <sys/types.h>

// What a watch of a FIFO sees, as bits: an opening, a reader's close, a
// writer's close (vell's own, or any opener's that could write), a read
// that took bytes, and events the watch had no room for.
constexpr int WatchOpens = 1;
constexpr int WatchCloses = 2;
constexpr int WatchOwnClose = 4;
constexpr int WatchReads = 8;
constexpr int WatchLost = 16;

// A watch of path for the events in what (WatchOpens, ...).  Returns its
// descriptor, or -1.
int watchFifo(const char *path, int what);

// A watch with nothing watched yet, for watchOpened.  Returns its
// descriptor, or -1 with errno set (ENOSYS where the system has none).
int newWatch();

// Watches, with watchFd, for the events in what of the very file that fd
// has open (path names it too, for a system that cannot name a descriptor:
// then only while path and fd are one file).  Returns the watch's number
// for unwatch, or -1 with errno set.
int watchOpened(int watchFd, int fd, const char *path, int what);

// Ends the watch wd of watchFd; events that came before it are dropped.
void unwatch(int watchFd, int wd);

// Takes the next event of the watch, in the order they came, waiting for
// one if wait is non-zero.  Returns its bit, 0 when none is there, or -1
// with errno set (EINTR when a signal came first).  Identical events in a
// row come as one.
int nextEvent(int watchFd, int wait);

// Holds the FIFO path open for reading and writing, so that a reader's
// opening, even one that does not wait, finds a writer, and watches for
// that opening.  Returns the held descriptor with the watch in *watchFd,
// or -1 (and -1 there) where openings cannot be watched.
int holdForOpening(const char *path, int *watchFd);

// Has SIGIO sent to the process whenever the watch watchFd takes an
// event.  Returns 0, or -1.
int signalOnEvent(int watchFd);

// How many openings of the file that fd has open process pid holds
// (descriptors duplicated from one opening count once), or -1 where that
// cannot be seen.
int openingsOf(pid_t pid, int fd);

// In a child: asks for SIGKILL when the parent (pid parent) dies.  Returns
// 0, or -1 when the parent has died already; 0 where the system cannot.
int dieWithParent(pid_t parent);

// Asks for fd, when it is a pipe smaller than size, to hold size bytes, or
// as near to that as the system allows.  Returns the pipe's size, or -1
// when fd is not a pipe (or its size cannot be known).
int growPipe(int fd, int size);

// Waits until the pipe fd writes to has room bytes free, or has lost its
// reader.  Returns 0, or -1 with errno set; at once where the system
// cannot tell.
int awaitPipeRoom(int fd, int room);

// Whether the pipe fd has been made to hold more than a pipe holds when it
// is made (16 pages); 0 where sizes cannot be known.
int pipeGrown(int fd);

// Moves at most len bytes from inFd, at *off (which moves on) or, with off
// null, at its file position, into the pipe outFd, without a copy through
// user space.  Returns the count, 0 at end of input, or -1 with errno set
// (ENOSYS where the system cannot).
ssize_t spliceToPipe(int inFd, off_t *off, int outFd, size_t len);

// Whether a move's failure (spliceToPipe, copyRange) means the system
// cannot make it at all, rather than that the input or the output failed.
int cannotMove(int err);

// Copies at most len bytes from inFd's file position to outFd's, inside
// the kernel; both positions move on.  Returns the count, 0 at end of
// input, or -1 with errno set (ENOSYS where the system cannot).
ssize_t copyRange(int inFd, int outFd, size_t len);

// The path of what fd has open, into buf.  Returns 0, or -1 where the
// system cannot tell.
int pathOf(int fd, char *buf, size_t size);

// A path that opens the very file fd has open, whatever its name is now
// (or whether it has one), into buf.  Returns 0, or -1 where the system
// has none.
int descriptorPath(int fd, char *buf, size_t size);

// Opens a directory for the *at calls, with search permission alone where
// the system allows.  Returns the descriptor, or -1.
int openDirectory(const char *path);

// Gives every extended attribute of from (an access ACL among them) to
// to.  Returns 0, or -1 when one cannot be given.  Where attributes cannot
// be seen, there is nothing to give.
int copyXattrs(int from, int to);

#endif

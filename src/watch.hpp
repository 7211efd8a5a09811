// Watching a FIFO's openings, closes and reads (inotify), behind the guard
// of system.hpp: where the system cannot, each call tells the caller so.
#ifndef VELL_WATCH_HPP
#define VELL_WATCH_HPP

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

#endif

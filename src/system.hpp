// What only some systems can do: growing a pipe and knowing its size,
// moving a file's pages without a copy through user space, a descriptor's
// path and its extended attributes, a process tree's openings, a parent's
// death, a subreaper (and, in watch.hpp, watching a FIFO).  All of it is
// behind the one guard VELL_LINUX: elsewhere, or built with VELL_PORTABLE,
// each has a stand-in that tells the caller it cannot.
#ifndef VELL_SYSTEM_HPP
#define VELL_SYSTEM_HPP

#include <cstddef>

#include <sys/types.h>

#if defined(__linux__) && !defined(VELL_PORTABLE)
#define VELL_LINUX 1
#else
#define VELL_LINUX 0
#endif

// Asks for fd, when it is a pipe smaller than size, to hold size bytes, or
// as near to that as the system allows.  Returns the pipe's size, or -1
// when fd is not a pipe (or its size cannot be known).
int growPipe(int fd, int size);

// Whether the pipe fd has been made to hold more than a pipe holds when it
// is made (16 pages); 0 where sizes cannot be known.
int pipeGrown(int fd);

// Moves at most len bytes from inFd, at *off (which moves on) or, with off
// null, at its file position, into the pipe outFd, without a copy through
// user space and without waiting for room in the pipe.  Returns the count,
// 0 at end of input, or -1 with errno set (EAGAIN: the pipe is full;
// ENOSYS where the system cannot).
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

// The most processes below a root that are looked at.
constexpr int MaxProcesses = 512;

// The processes below root, found through the children of each of their
// threads, into pids (at most max).  Returns how many, or -1 with errno set
// where the system does not list children (ENOSYS where it has no such
// table).  *more is set where more were listed than max holds.
int processesBelow(pid_t root, pid_t *pids, int max, int *more);

// Sends sig to every descendant of root that can be found, repeating
// until none is left that has not had it.  Returns how many were sent it.
int signalDescendants(pid_t root, int sig);

// In a child: asks for SIGKILL when the parent (pid parent) dies.  Returns
// 0, or -1 when the parent has died already; 0 where the system cannot.
int dieWithParent(pid_t parent);

// Makes sure the file fd takes size bytes, leaving it empty.  Returns 0,
// or -1 with errno set (ENOSPC where there is no room).
int reserveSpace(int fd, int size);

// A new file in dir, private to its owner, that no name reaches until
// linkUnnamed gives it one, or -1 where the system cannot make one (errno
// set).
int openUnnamed(const char *dir);

// Gives the unnamed file fd the name path, which must not exist.  Returns
// 0, or -1 with errno set (EEXIST where it does).
int linkUnnamed(int fd, const char *path);

// Closes every descriptor from 3 on but the n in keep.
void closeAllBut(const int *keep, int n);

// Gives the calling process a name of its own in the process table (what
// ps, killall and pkill see), at most 15 bytes.  Returns 0, or -1 where
// the system cannot.
int nameProcess(const char *name);

// Makes the calling process the one that orphans below it are given to,
// so that it can wait for them.  Returns 0, or -1 where the system cannot.
int becomeSubreaper();

#endif

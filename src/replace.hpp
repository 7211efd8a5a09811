// A twin of the operand's FIFO, to take its place: the same mode, owner,
// group and extended attributes, made beside it under a fresh name and
// renamed over it, so that later openings of the path reach the twin and
// never the pipe an earlier opening used.  Every step goes through one
// descriptor of the FIFO's directory.
#ifndef VELL_REPLACE_HPP
#define VELL_REPLACE_HPP

#include <climits>
#include <cstddef>

#include <sys/stat.h>

// Where a FIFO's name is: its directory, open, and the name in it; for a
// FIFO given, the FIFO that a twin is of.
struct FifoEntry {
    int dirFd = -1;
    char dir[PATH_MAX] = "";
    char base[NAME_MAX + 1] = "";
    struct stat orig;   // the FIFO the twin is of
    char why[160] = ""; // why the last step on it failed, in a few words
};

// Finds the FIFO that fd has open (or, with fd -1, that fifoName names),
// through a symbolic link too, which then stays as it is, and opens its
// directory.  Returns 0, or -1 with the reason in at->why.
int findEntry(const char *fifoName, int fd, FifoEntry *at);

// Makes the twin of at's FIFO (fd its opening for the extended attributes,
// or -1 for none) under a fresh name, into tmp, registered as the
// temporary TempNextFifo; its identity goes to *made.  Returns 0, or -1
// with the reason in at->why and nothing left behind.
int makeTwin(FifoEntry *at, int fd, char *tmp, size_t size, struct stat *made);

// Renames the twin tmp over at's FIFO, if the name is still that FIFO's.
// Returns 0, or -1 with the reason in at->why; the twin is then removed.
int putTwin(FifoEntry *at, const char *tmp);

// The place of name base in the directory dir, opened, where nothing is
// there yet.  Returns 0, or -1 with errno set.
int entryIn(const char *dir, const char *base, FifoEntry *at);

void leaveEntry(FifoEntry *at);

// Whether a twin could be put in the place of fifoName: everything but the
// rename is tried in trial, and the twin removed.  Returns 0, or -1 with
// the reason in trial->why.  What only the opening shows (the extended
// attributes) is not tried.
int canReplace(const char *fifoName, FifoEntry *trial);

#endif

// The FIFO that takes the operand's place for the second opening of -f.
#ifndef VELL_REPLACE_HPP
#define VELL_REPLACE_HPP

#include <sys/stat.h>

// Puts a new FIFO with the same mode, owner, group and extended attributes
// in the place of the FIFO that fd has open (fifoName, or what it links
// to), so that later openings of the path reach it and never the pipe fd
// writes to.  Every step goes through one descriptor of the FIFO's
// directory.  Returns 0 with the new FIFO's identity in *fresh, or -1 when
// that cannot be done exactly; the path is then as it was.
int replaceFifo(const char *fifoName, int fd, struct stat *fresh);

// Whether replaceFifo could be done for fifoName: everything but the
// rename is tried on a new FIFO, which is then removed.  Returns 0, or -1
// with the reason in replaceFailure().  What only the opening shows (the
// extended attributes) is not tried.
int canReplace(const char *fifoName);

// Why the last replaceFifo or canReplace failed, in a few words.
const char *replaceFailure();

#endif

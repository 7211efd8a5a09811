// The gather step both copiers share: input read into whole blocks, and
// the write that never loses a partial count.
#ifndef VELL_GATHER_HPP
#define VELL_GATHER_HPP

#include <sys/types.h>

// Input gathered into blocks.  The buffer holds cap bytes, the larger of
// the read size and the block size; [head, tail) is read and not yet taken.
// Each request ends at the next readSize boundary of the buffer, so that a
// block of a multiple of readSize fills exactly and a larger read size
// reads into all the room there is.
struct Gather {
    int fd;
    char *buf;
    int readSize;
    int blockSize;
    int cap;
    int head;
    int tail;
    int atEnd; // a read has returned end of input
};

// Sets up g to gather fd's input in buf.  Returns -1 with errno EINVAL for
// sizes the gathering cannot work with.
int gatherInit(Gather *g, int fd, char *buf, int readSize, int blockSize);

// Whether a block can be taken: a whole one, or the rest at end of input.
int blockReady(const Gather *g);

// Reads once, at most limit bytes.  Returns the count, 0 at end of input,
// or -1.  A non-blocking input is waited for.
ssize_t gatherRead(Gather *g, int limit);

// Takes the next block, a whole one unless the input has ended; *len is
// its size.  It stays in place until the next read.
const char *takeBlock(Gather *g, int *len);

// Writes all len bytes, going on after a partial count or an interruption.
// Returns 0, or -1 with errno set.  A block of zero bytes is still handed
// to write once.  A write that takes nothing of a non-empty block fails.
int writeAll(int fd, const char *buf, int len);

#endif

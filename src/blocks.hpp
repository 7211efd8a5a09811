// Blocks, as both copiers and the splice path make them: input read into
// whole blocks, the write that never loses a partial count, and what a
// pass that moves them ends with.
#ifndef VELL_BLOCKS_HPP
#define VELL_BLOCKS_HPP

#include <sys/types.h>

// Pass results below zero; zero or more is the byte counter after the pass.
constexpr long PassWriteFailed = -1; // a write to the FIFO failed
constexpr long PassTmpFailed = -2;   // the temporary file refused a block
constexpr long PassReadFailed = -3;  // a read failed
constexpr long PassCut = -4;         // a reader joined the pipe in the middle
constexpr long PassCutOff = -5;      // the reader closed after the recording stopped
constexpr long PassClosed = -6;      // the reader closed, and the close is served

// Input gathered into blocks.  The buffer holds cap bytes, the larger of
// the read size and the block size; [head, tail) is read and not yet taken.
// Each request ends at the next readSize boundary of the buffer, so that a
// block of a multiple of readSize fills exactly and a larger read size
// reads into all the room there is.  Its fields are the functions' below.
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

// Whether a read has returned end of input.
int gatherEnded(const Gather *g);

// The bytes read and not yet taken.
int gatherHeld(const Gather *g);

// The bytes the next block still lacks (0 when one is there).
int blockMissing(const Gather *g);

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

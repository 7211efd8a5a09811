// The copiers' fast path: whole blocks moved from a regular file into the
// FIFO by the kernel, without a copy through user space.
#ifndef VELL_SPLICE_HPP
#define VELL_SPLICE_HPP

// What spliceBlocks returns when the system refused the pass's first move:
// nothing has been moved, and the copier reads and writes instead.
constexpr long SpliceRefused = -100;

// What it returns, while recording, when the reader has closed the FIFO:
// every block taken from the input is recorded, and outFd is still open.
constexpr long SpliceClosed = -101;

// The bytes one move may take from inFd into the FIFO outFd: whole blocks,
// at most readSize, at most what the FIFO's pipe holds (asked to hold a
// batch above its size).  0 when the pass must read and write instead: the
// input is no regular file at a page-aligned position, a block is not a
// whole number of pages, or readSize is below one block.
int spliceBatch(int inFd, int outFd, int readSize, int blockSize);

// Moves inFd into the FIFO outFd, batch bytes (from spliceBatch) at a time,
// adding each block delivered whole to *count; every move but the last at
// end of input is of whole blocks.  With recorded non-null, every batch is
// first appended to the recording (appendRange): *recorded counts it, buf
// (batch bytes) serves where the kernel cannot copy file to file, and the
// reader's close ends the pass with SpliceClosed.  Returns *count,
// SpliceRefused, SpliceClosed, or a failed pass's result (blocks.hpp)
// with its cause reported; outFd stays open.
long spliceBlocks(int inFd, int outFd, int batch, int blockSize, long *count,
                  long *recorded, char *buf);

#endif

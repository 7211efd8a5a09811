// The two copiers: standard input (or the recording) to the FIFO in whole
// blocks, and the first pass of a replay run that also records every block
// (recording.hpp).  The pass results are in blocks.hpp.
#ifndef VELL_COPY_HPP
#define VELL_COPY_HPP

#include "blocks.hpp"

extern int FirstClosed; // the reader closed the first opening
extern int FirstMissed; // the first opening closed before it had everything
extern int PassOpening; // the opening a recording pass feeds: 1, or later

// Copies inFd to outFd in blocks of blockSize bytes, gathered from reads of
// at most readSize bytes; adds each delivered block to *count.  blockBuf
// holds the larger of readSize and blockSize.  When readSize is at most
// blockSize it divides it, and no request crosses a readSize boundary of
// the block; a larger one reads ahead and carries what is left of it over
// to the next block.  On failure reports the cause, closes outFd and
// returns PassWriteFailed or PassReadFailed; otherwise returns *count and
// leaves outFd open.
long cpStreamPipe(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                  long *count);

// Sends the recording, from its start, to the FIFO outFd as cpStreamPipe
// does; a reader's close returns PassClosed, with no line and outFd open.
long cpRecording(int outFd, int readSize, int blockSize, char *blockBuf, long *count);

// As cpStreamPipe, but first appends every block to FdTmp.  When the reader
// of the FIFO outFd closes it (a write that fails with a broken pipe, or no
// reader left while input is awaited), outFd is closed at once, the block
// under way is gathered whole and recorded with everything else read so
// far, and the pass ends successfully with FirstClosed set.  At end of
// input outFd stays open.  Once TmpLimit bytes have been recorded the
// recording is removed and RecordingStopped set; the pass goes on, and a
// close after that ends it with PassCutOff, no line written.  FdTmp stays open on
// success, ready to be read back; on failure it is closed and the recording removed.
long cpStreamPipeAndTmp(int inFd, int outFd, int readSize, int blockSize, char *blockBuf,
                        long *count);

#endif

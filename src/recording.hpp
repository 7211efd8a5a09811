// The recording: a private temporary file of what was sent, so that a
// later opening can be served from byte 0.  Made before the first opening
// and tried, appended to under a limit (block by block, or a file's range
// in the kernel), stopped for good at that limit or when it refuses a
// block, rewound to be sent again, and discarded.
#ifndef VELL_RECORDING_HPP
#define VELL_RECORDING_HPP

#include <sys/types.h>

// Bytes the first opening may have received before recording stops.
constexpr long TmpLimit = 10000000;

extern char *const TmpName;  // the recording's path
extern int FdTmp;            // its descriptor, -1 when closed
extern int RecordingStopped; // past the limit, or refused: no recording any more
extern int RecordingErrno;   // why the recording refused a block, or 0

// Creates the recording in dir, new, exclusively and private to its owner;
// sets TmpName and FdTmp.  Returns FdTmp, or -1.
int createRecording(const char *dir);

// Checks that the recording takes size bytes, and leaves it empty.
// Returns 0, or -1 with errno set.
int tryRecording(int size);

// What the reader of the FIFO outFd has taken of the sent bytes, as the
// limit counts it: where the FIFO was grown beyond its default size, what
// it still holds is not counted; else, and up to the limit, all that was
// sent.
long takenOf(long sent, int outFd);

// Appends a block while the recording goes on; *recorded counts it.  While
// the reader of outFd (-1 once it has closed) reads, once it has taken
// more than the limit the recording stops; so it does when it refuses the
// block.  What was read before the reader's close is recorded whatever its
// size; an empty block records nothing.
void appendRecording(const char *block, int len, int outFd, long *recorded);

// Appends up to *len bytes of the file inFd, from its position, which
// moves on: as many blocks as the limit lets in (*len is cut to that), in
// the kernel while it can, else through buf; none once the recording has
// stopped.  *at is where they began (-1 when nothing was recorded) and
// *len what was read, shorter at end of input.  A refusal stops the
// recording; the bytes read still go on to the FIFO.  Returns 0, or -1
// (the cause reported) when the input's position is lost.
int appendRange(int inFd, int outFd, int blockSize, char *buf, long *recorded, off_t *at,
                long *len);

// Takes back len bytes appended from *at: the recording and the input go
// back to where they began.  Returns 0, or -1 with the cause reported.
int takeBack(int inFd, off_t at, long len, long *recorded);

// Stops the recording for good: past the limit (err 0) or refused (err,
// the cause that a later close of the first opening reports).  Nothing can
// serve another opening from then on: a consumer's private FIFO goes too,
// so that its reopening fails in its own words.
void stopRecording(int err);

// Writes why the recording stopped.
void reportRecordingStop();

// Rewinds the recording for reading back.  Returns 0, or -1.
int rewindRecording();

// Removes the recording's name; its descriptor stays, and with it the
// recording, until it is discarded.
void unlinkRecording();

// Closes the recording, if open, without disturbing errno, and removes it.
void discardRecording();

#endif

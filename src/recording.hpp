// The recording: a private temporary file of what was sent, so that a
// later opening can be served from byte 0.  Made before the first opening
// and tried, appended to under a limit (block by block, or a file's range
// in the kernel), stopped for good at that limit or when it refuses a
// block, rewound to be sent again, and discarded.
#ifndef VELL_RECORDING_HPP
#define VELL_RECORDING_HPP

#include <cstdint>

#include <sys/types.h>

// Bytes an opening may have taken before recording stops, unless -m says.
constexpr int64_t TmpLimit = 10000000;

struct Recording {
    int fd = -1;      // its descriptor, -1 once discarded
    int stopped = 0;  // past the limit, or refused: it records no more
    int err = 0;      // why it refused a block; 0 at the limit
    int64_t size = 0; // the bytes recorded
    int inKernel = 1; // a file's range can still be copied in the kernel
    int unnamed = 0;  // no name reaches it until keepRecording gives one
    // What the opening fed may have taken of it before it stops: a taken
    // count above it stops it, one equal passes; 0 for no limit.
    int64_t limit = TmpLimit;
};

// Whether an opening that has taken taken bytes of r is past its limit.
int pastLimit(const Recording *r, int64_t taken);

// Creates the recording in dir, new, exclusively and private to its owner,
// under the temporary name TempRecording.  Returns its descriptor, or -1.
int createRecording(Recording *r, const char *dir);

// Creates the recording in dir with no name, where the system can, until
// keepRecording gives it the temporary name TempRecording; else as
// createRecording.  Returns its descriptor, or -1.
int createKeepableRecording(Recording *r, const char *dir);

// The recording is to be left in dir when the run ends: an unnamed one is
// given a fresh name there first.  Returns 0, or -1 with errno set.
int keepRecording(Recording *r, const char *dir);

// Creates the recording in dir where no name reaches it, so that nothing
// is left of it whatever ends vell: unnamed from the start where the
// system can, else made and unlinked at once.  Returns its descriptor, or
// -1.
int createUnnamedRecording(Recording *r, const char *dir);

// Checks that the recording takes size bytes, and leaves it empty.
// Returns 0, or -1 with errno set.
int tryRecording(Recording *r, int size);

// Appends a block while the recording goes on.  taken is what the opening
// being fed has taken of what was recorded (-1 once it has closed: what
// was read before the close is recorded whatever its size); once it is
// more than the limit, the recording stops, and so it does when it
// refuses the block.  An empty block records nothing.
void appendRecording(Recording *r, const char *block, int len, int64_t taken);

// Appends up to *len bytes of the file inFd, from its position, which
// moves on: as many blocks as the limit lets in (*len is cut to that), in
// the kernel while it can, else through buf; none once the recording has
// stopped.  *at is where they began (-1 when nothing was recorded) and
// *len what was read, shorter at end of input.  A refusal stops the
// recording; the bytes read still go on to the FIFO.  Returns 0, or -1
// with errno set when the input's position is lost.
int appendRange(Recording *r, int inFd, int64_t taken, int blockSize, char *buf,
                off_t *at, int64_t *len);

// Takes back len bytes appended from at: the recording and the input go
// back to where they began.  Returns 0, or -1 with errno set.
int takeBack(Recording *r, int inFd, off_t at, int64_t len);

// Stops the recording for good: past the limit (err 0) or refused (err).
void stopRecording(Recording *r, int err);

// The line that says why the recording stopped.
void reportRecordingStop(const Recording *r);

// Rewinds the recording for reading back.  Returns 0, or -1 with errno set.
int rewindRecording(Recording *r);

// Removes the recording's name; its descriptor stays, and with it the
// recording, until it is discarded.
void unlinkRecording();

// Closes the recording, if open, without disturbing errno, and removes it.
void discardRecording(Recording *r);

#endif

// The temporary names of a run, in one registry with their operations:
// where they go, their paths, their making, renaming and removal.  No
// handler touches them: a signal that ends the run is acted on by the
// run, which removes them before it lets the signal end vell.
#ifndef VELL_TEMPS_HPP
#define VELL_TEMPS_HPP

#include <climits>

// The kinds, in the order they are removed: what a directory holds before
// it.
enum TempKind {
    TempRecording, // the recording of -f
    TempNextFifo,  // a FIFO made for the next opening, before it takes its name
    TempFifo,      // the private FIFO's name that the consumer is given
    TempSpill,     // the input spilled whole for a consumer that seeks (-s)
    TempDir,       // the private directory
    TempKinds
};

// The directory for temporary files: $TMPDIR, or the system's.
const char *tmpDir();

const char *tempName(TempKind kind);

int tempExists(TempKind kind);

// Sets the path of a temporary to dir/name.  Returns 0, or -1 with errno
// ENAMETOOLONG when it does not fit.
int tempPath(TempKind kind, const char *dir, const char *name);

// Sets the path of a temporary.  Returns 0, or -1 with errno ENAMETOOLONG.
int setTempPath(TempKind kind, const char *path);

// Records that the temporary's path, as set, exists from now on (made 1)
// or not (0), for a file made elsewhere.
void noteTemp(TempKind kind, int made);

// Makes the file, new, exclusive and private to its owner (its path a
// template for mkostemp), and returns its descriptor, or -1.
int makeTempFile(TempKind kind);

// Makes the FIFO (mode 0600) at the path of a temporary.  Returns 0, or
// -1 with errno set.
int makeTempFifo(TempKind kind);

// Renames the temporary from to the path of to, which it then is.
// Returns 0, or -1 with errno set.
int renameTemp(TempKind from, TempKind to);

// Removes a temporary if it exists, reporting a failure to do so.
void removeTemp(TempKind kind);

// The recording is left where it is when the run ends: its end is a
// time-out while it still had an opening to serve.
void keepRecordingAtExit();

// Removes every temporary that exists, the recording too unless it is
// kept.
void removeTemporaries();

#endif

// The temporary files of a run, in one list of fixed buffers that a signal
// handler may walk: the recording of -f, the FIFO that takes the
// operand's place, and the private directory and FIFO of the command form.
#ifndef VELL_TEMPS_HPP
#define VELL_TEMPS_HPP

#include <climits>
#include <csignal>

// In the order they are removed: what a directory holds before it.
enum TempKind { TempRecording, TempNextFifo, TempFifo, TempDir, TempKinds };

struct Temp {
    char path[PATH_MAX];
    volatile sig_atomic_t exists;
};

extern Temp Temps[TempKinds];
extern char *const TmpName; // the recording's path
extern int FdTmp;           // its descriptor, -1 when closed

// The directory for temporary files: $TMPDIR, or the system's.
const char *tmpDir();

// Marks a temporary as existing from now on (made is 0: it does not).
// Callers hold the end signals around the call that makes the file and
// this one, so that a handler sees the name and the flag agree.  Returns
// made.
int noteTemp(TempKind kind, int made);

// Removes a temporary if it exists, reporting a failure to do so.
void removeTemp(TempKind kind);

// Removes every temporary that exists; an exit handler.
void removeTemporaries();

// The same from a signal handler, unlink and rmdir alone; the recording
// stays unless recordingToo.
void removeTemporariesNow(int recordingToo);

// Creates the recording in dir, new, exclusively and private to its owner;
// sets TmpName and FdTmp.  Returns FdTmp, or -1.
int createTmp(const char *dir);

// Checks that the recording takes size bytes, and leaves it empty.
// Returns 0, or -1 with errno set.
int tryTmp(int size);

// Rewinds the recording for reading back.  Returns 0, or -1.
int rewindTmp();

// Removes the recording if it exists, reporting a failure to do so.
void removeTmp();

// Closes the recording, if open, without disturbing errno, and removes it.
void discardTmp();

// Sets the path of temporary kind to dir/name.  Returns 0, or -1 with
// errno ENAMETOOLONG when it does not fit.
int tempPath(TempKind kind, const char *dir, const char *name);

#endif

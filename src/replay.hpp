// The replay run of -f: the first opening fed and recorded, the second
// opening sent the recording and then the rest of standard input.
#ifndef VELL_REPLAY_HPP
#define VELL_REPLAY_HPP

#include <csignal>

extern int Pwait; // seconds to wait for a reader to open the FIFO
extern int Wwait; // with -w, seconds to wait for the second opening; else 0

// What the alarm's handler writes and ends with while the second opening is
// awaited under -w; an empty line means "Timeout", status 1.
extern char AlarmLine[160];
extern volatile sig_atomic_t AlarmStatus;

// Runs the replay after the first opening (pipeFd) of fifoName.  Returns
// the exit status.
int replayRun(const char *fifoName, int pipeFd, int readSize, int blockSize,
              char *copyBuf, long *byteCount);

// Removes the recording and the new FIFO's temporary name, if they exist.
void removeTemporaries();

#endif

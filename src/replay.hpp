// The replay run of -f: the first opening fed and recorded, the second
// opening sent the recording and then the rest of standard input.
#ifndef VELL_REPLAY_HPP
#define VELL_REPLAY_HPP

extern int Pwait; // seconds to wait for a reader to open the FIFO
extern int Wwait; // with -w, seconds to wait for the second opening; else 0

// Creates the recording and checks that it takes a block, before the first
// opening; ends the run when it cannot.
void prepareRecording(int blockSize);

// Before the first opening: finds whether the path can be given a FIFO of
// its own for the reopening.  Where it cannot, says so and leaves it as it
// is where a watch can tell a reader that rejoins the first pipe; where
// none can, ends the run.
void prepareReplay(const char *fifoName);

// Runs the replay after the first opening (pipeFd) of fifoName.  Returns
// the exit status.
int replayRun(const char *fifoName, int pipeFd, int readSize, int blockSize,
              char *copyBuf);

#endif

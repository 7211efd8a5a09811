// The command form's run: every opening of the private FIFO served from
// byte 0, for as long as the recording holds all that was sent.
#ifndef VELL_SERVE_HPP
#define VELL_SERVE_HPP

// Makes the recording, before the first opening, and unlinks it at once.
void prepareServedRecording(int blockSize);

// Serves the consumer's openings, the first (pipeFd) and every later one,
// and ends the run with the consumer's status, or with 125 when vell
// itself failed.
[[noreturn]] void serveRun(int pipeFd, int readSize, int blockSize, char *copyBuf);

#endif

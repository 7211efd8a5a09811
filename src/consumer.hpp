// The command form's consumer, and the keeper that stands between it and
// vell.  The keeper is a small process forked by vell: it makes the
// private directory, starts the consumer as its own child (standard input
// /dev/null, the signals as vell was given them, SIGKILL when the keeper
// dies), holds a copy of every write end of the private FIFOs until vell
// says that its stream is complete, passes signals on, reaps the consumer
// and tells vell its status.  When vell dies, even by SIGKILL, the keeper
// kills the consumer (and what it started) while it still holds the write
// ends, so that the consumer never sees the end of a cut stream; then it
// removes the private directory and ends.
#ifndef VELL_CONSUMER_HPP
#define VELL_CONSUMER_HPP

#include <cstdint>

#include <sys/types.h>

// Forks the keeper, which makes the private directory in TMPDIR, for the
// command of count operands; keep are descriptors of vell's that the
// keeper keeps open until it ends, so that the last close of them, which
// may wait for the kernel, is the keeper's.
void startKeeper(const int *keep, int nkeep, int count, char *const operands[]);

// The private directory's absolute path, once the keeper has made it; the
// run ends when it cannot be made.
const char *keeperDir();

// The keeper's pid: the consumer and all it starts are below it.
pid_t keeperPid();

// The keeper's descriptor, readable when it has news (the consumer's
// end); -1 before it starts.
int keeperFd();

// Starts the command (its first operand, found on PATH) with every {} in
// its arguments replaced by the private FIFO's path.  When it cannot be
// run, ends the run with 127 (not found) or 126.
void startConsumer();

// Whether the consumer has ended; the keeper's news is taken in first.
int consumerEnded();

// Gives the keeper a copy of the write end fd of the pipe of opening
// which, to hold until letCopyGo.
void keepCopy(int which, int fd);
void letCopyGo(int which);

// Waits for the consumer to end; returns its status (128 + N for a signal).
int awaitConsumer();

// Ends a consumer that still runs, as the run's end requires: for a
// signal that ends the run, the signal passed on (unless a terminal sent
// it to the consumer already); for a failure of vell's own, SIGTERM; then
// a grace of three seconds, then SIGKILL, the consumer reaped by the
// keeper all the while.  Returns 1 when the consumer was ended so, 0 when
// it had ended by itself, -1 when there is none.
int endConsumer(int sig, int fromTerminal);

// The run is over: the keeper lets go of everything and ends.
void keeperDone();

#endif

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

#include <climits>
#include <cstdint>

#include <sys/types.h>

// vell's side of the keeper: its socket and pid, and what it has told of
// the consumer.  The fields are the functions' below.
struct KeeperLink {
    int sock = -1;           // readable when the keeper has news; -1 before it starts
    pid_t pid = 0;           // the keeper: the consumer and all it starts are below it
    pid_t consumer = 0;      // the consumer, once it runs
    int consumerDone = 0;    // it has ended, or cannot end by itself any more
    int status = 125;        // its status, once it ended (128 + N for a signal)
    char dir[PATH_MAX] = ""; // the private directory, once made
    int count = 0;           // the command's operands
    char *const *command = nullptr;
};

// Forks the keeper, which makes the private directory in TMPDIR, for the
// command of count operands; keep are descriptors of vell's that the
// keeper keeps open until it ends, so that the last close of them, which
// may wait for the kernel, is the keeper's.  vell becomes the one that the
// consumer's orphans go to should the keeper die, and handles that death.
void startKeeper(KeeperLink *k, const int *keep, int nkeep, int count,
                 char *const operands[]);

// The private directory's absolute path, once the keeper has made it; the
// run ends when it cannot be made.
const char *keeperDir(KeeperLink *k);

// Starts the command (its first operand, found on PATH) with every {} in
// its arguments replaced by the path of entry in the private directory:
// "fifo", the private FIFO, or "input", the spilled input.  When it cannot
// be run, ends the run with 127 (not found) or 126.
void startConsumer(KeeperLink *k, const char *entry);

// Whether the consumer has ended; the keeper's news is taken in first.
int consumerEnded(KeeperLink *k);

// Gives the keeper a copy of the write end fd of the pipe of opening
// which, to hold until dropCopy.
void keepCopy(KeeperLink *k, int which, int fd);
void dropCopy(KeeperLink *k, int which);

// Waits for the consumer to end; returns its status (128 + N for a signal).
int awaitConsumer(KeeperLink *k);

// Ends a consumer that still runs, as the run's end requires: for a
// signal that ends the run, the signal passed on (unless a terminal sent
// it to the consumer already); for a failure of vell's own, SIGTERM; then
// a grace of three seconds, then SIGKILL, the consumer reaped by the
// keeper all the while.  Returns 1 when the consumer was ended so, 0 when
// it had ended by itself, -1 when there is none.
int endConsumer(KeeperLink *k, int sig, int fromTerminal);

// The run is over: the keeper lets go of everything and ends.
void keeperDone(KeeperLink *k);

#endif

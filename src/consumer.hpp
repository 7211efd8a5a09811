// The consumer of the command form: its start on the private FIFO, the
// wait for its openings, the signals passed on to it, and its end.
#ifndef VELL_CONSUMER_HPP
#define VELL_CONSUMER_HPP

#include <csignal>

#include <sys/stat.h>

extern volatile sig_atomic_t ConsumerPid;  // 0 when there is none
extern volatile sig_atomic_t ConsumerGone; // it has ended (SIGCHLD came)
extern volatile sig_atomic_t TimedOut;     // the alarm came while it runs

// Whether the count operands are a command: more than one, and one after
// the first holding {}.
int isCommand(int count, char *const operands[]);

// Starts the command (operands[0], found on PATH) with every {} in its
// arguments replaced by fifo, standard input /dev/null, and the signals
// vell handles back at their defaults.  When it cannot be run, ends the
// run with 127 (not found) or 126.
void startConsumer(int count, char *const operands[], const char *fifo);

// Whether a consumer has been started: the command form.
int consumerStarted();

// Readies fifo for the consumer's next opening: held open, so that an
// opening that does not wait finds a writer, and watched.
void prepareOpening(const char *fifo);

// Opening `which` ("1" or "2") of fifoName, as openFifo does; with a
// consumer, its opening, awaited at most seconds.  When the consumer ends
// or the time runs out first, ends the run as that calls for.
int openForConsumer(const char *fifoName, const char *which, int seconds,
                    const struct stat *expect, struct stat *id);

// Keeps a second descriptor of the FIFO's write end while a consumer
// runs, so that a copier that fails and closes its own cannot end the
// consumer's stream before the consumer has been terminated; -1 lets go.
void holdStream(int fd);

// A pass failed with result (a pass result): where the consumer refused
// the stream (it closed the FIFO), the run ends with its status; every
// other failure is vell's own.
[[noreturn]] void passFailed(long result);

// Ends the run: lets go of every descriptor of the FIFO that is still
// vell's, waits for the consumer, and exits with its status (128 + N for a
// signal).  The passes have closed their own.
[[noreturn]] void endWithConsumer();

// For a handler: ends the wait for an opening at once.
void releaseOpening();

// For a handler of sig: passes it on unless passOn is 0, gives the
// consumer a moment to end with the stream still open, kills it after
// that, and reaps it.
void endConsumerNow(int sig, int passOn);

#endif

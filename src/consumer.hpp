// The consumer of the command form: its start on the private FIFO, the
// signals passed on to it, and its end.
#ifndef VELL_CONSUMER_HPP
#define VELL_CONSUMER_HPP

#include <csignal>

#include <sys/stat.h>

// Starts the command (operands[0], found on PATH) with every {} in its
// arguments replaced by fifo, standard input /dev/null, the signals vell
// handles back at their defaults, and SIGKILL for it when vell dies.  When
// it cannot be run, ends the run with 127 (not found) or 126.
void startConsumer(int count, char *const operands[], const char *fifo);

// Keeps a second descriptor of the FIFO's write end while a consumer
// runs, so that a copier that fails and closes its own cannot end the
// consumer's stream before the consumer has been terminated; -1 lets go.
void holdStream(int fd);

// Ends the run: lets go of the stream's second descriptor, waits for the
// consumer, and exits with its status (128 + N for a signal).  The passes
// have closed their own, and a FIFO held for an opening is let go first.
[[noreturn]] void endWithConsumer();

// Waits for the consumer to end; returns its status (128 + N for a
// signal).
int reapedStatus();

#endif

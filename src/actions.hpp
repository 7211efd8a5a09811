// The signals vell handles or ignores for itself, in one list: installing
// the handlers of signals.hpp for them, holding some back, and giving a
// child their defaults again.
#ifndef VELL_ACTIONS_HPP
#define VELL_ACTIONS_HPP

#include <csignal>

// Installs the handlers of every run: SIGPIPE counted and reported, SIGALRM
// the time-out, both unblocked whatever mask vell inherits; SIGXFSZ
// ignored, so that a file-size limit fails a write instead of ending vell.
void installHandlers();

// Installs, for a replay run or a consumer, the handler that removes the
// temporary files on SIGINT, SIGTERM and SIGHUP, passes the signal on to
// the consumer and reaps it, then lets the signal end the process; a
// signal that vell was started ignoring stays ignored.
void installEndHandlers();

// Installs, before a consumer starts, the handlers that tell of its end
// and of its openings (SIGIO, see signalOnEvent).
void installConsumerHandler();

// In a child about to run a command: every signal whose action vell set
// back at its default (what vell was started ignoring stays ignored, as
// env(1) leaves it).  Async-signal-safe.
void restoreSignals();

// Blocks the signals whose handler removes the temporary names, so that a
// name and its flag change together; *old is the mask to restore.
void holdEndSignals(sigset_t *old);

// Gives back the mask that holdEndSignals saved in *old, errno kept.
void releaseEndSignals(const sigset_t *old);

#endif

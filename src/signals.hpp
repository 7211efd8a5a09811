// The signal handlers: the broken pipe, the time-out, the consumer's end,
// and the signals that end a run.
#ifndef VELL_SIGNALS_HPP
#define VELL_SIGNALS_HPP

#include <csignal>

extern volatile sig_atomic_t Gsig;      // broken-pipe signals received
extern volatile sig_atomic_t PsigQuiet; // the broken pipe is not written of

// The write end of the opening being fed in the command form, or -1; an
// opening of the path while its reader is still there sets OpenedTwice
// and makes writes to it fail rather than wait.
extern volatile sig_atomic_t ServedFd;
extern volatile sig_atomic_t OpenedTwice;

// What the alarm's handler writes and ends with while the second opening is
// awaited under -w; an empty line means "Timeout", status 1.
extern char AlarmLine[160];
extern volatile sig_atomic_t AlarmStatus;

// The second opening is awaited: a "Timeout" then leaves the recording.
extern volatile sig_atomic_t RecordingKept;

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

// Blocks the signals whose handler removes the temporary names, so that a
// name and its flag change together; *old is the mask to restore.
void holdEndSignals(sigset_t *old);

#endif

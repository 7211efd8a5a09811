// The signal handlers and every byte they touch: the broken pipe's count,
// the alarm's line, the temporary files to remove, the consumer's pid and
// status, the release of a wait for an opening.  Other files set that
// state through the functions here alone; a few flags they read.
#ifndef VELL_SIGNALS_HPP
#define VELL_SIGNALS_HPP

#include <cerrno>
#include <climits>
#include <csignal>

#include <sys/types.h>

extern volatile sig_atomic_t Gsig; // broken-pipe signals received

// The handlers: Psig the broken pipe, Asig the alarm, Csig the consumer's
// end, Isig an opening of the consumer's FIFO, Tsig the signals that end
// a run.  actions.cpp installs them.
void Psig(int);
void Asig(int);
void Csig(int);
void Isig(int);
void Tsig(int sig, siginfo_t *info, void *);

// The broken pipe's line is written (0), or not (1).
void quietPipeSignal(int quiet);

// The second opening of -f is awaited (awaiting 1) or no longer (0): a
// "Timeout" then leaves the recording, and under -w the alarm writes line
// instead and ends with status.
void awaitSecondOpening(int awaiting, const char *line, int status);

// The temporary files of a run, in the order they are removed: what a
// directory holds before it.
enum TempKind { TempRecording, TempNextFifo, TempFifo, TempDir, TempKinds };

// The path of a temporary, PATH_MAX bytes that its maker fills.
char *tempName(TempKind kind) noexcept;

// Whether it exists.
int tempExists(TempKind kind);

// Unlinks its path (rmdir for the directory), its flag as it is.  Returns
// 0, or -1 with errno set.  Async-signal-safe.
int removeTempPath(TempKind kind);

// Marks it as existing from now on (made is 0: it does not).  Callers
// hold the end signals around the call that makes the file and this one,
// so that a handler sees the name and the flag agree.  Returns made.
int noteTemp(TempKind kind, int made);

// The consumer, read here and set through setConsumer alone: its pid, 0
// when there is none; whether it has ended (SIGCHLD came); whether the
// alarm came while it ran; its status once reaped (128 + N for a signal),
// 125 before.
extern volatile sig_atomic_t ConsumerPid;
extern volatile sig_atomic_t ConsumerGone;
extern volatile sig_atomic_t TimedOut;
extern volatile sig_atomic_t ConsumerStatus;
void setConsumer(pid_t pid);

// Reaps the consumer: waits for it, or with WNOHANG only looks.  Returns
// 1 once it is reaped (or there is none), else 0.  Async-signal-safe.
int reapConsumer(int options);

// Passes sig on to the consumer unless passOn is 0, gives it a moment to
// end with the stream still open, kills it after that, and reaps it.
// Async-signal-safe.
void endConsumerNow(int sig, int passOn);

// The write end of the opening being fed in the command form, or -1; an
// opening of the path while its reader is still there makes writes to it
// fail rather than wait, and sets OpenedTwice, as noteOpenedTwice does.
void serveFd(int fd);
extern volatile sig_atomic_t OpenedTwice;
void noteOpenedTwice();

// Whether a write failed with err because that was done: the caller that
// knows why says so, not the copier.
inline int failedByHandler(int err)
{
    return err == EAGAIN && OpenedTwice;
}

// A wait for an opening of the FIFO at path (its name may change while it
// waits), begun (waiting 1) and ended (0): while it lasts, a handler ends
// it by opening path for reading; its end closes what the handler opened.
void setAwaitPath(const char *path);
void waitingForOpening(int waiting);

#endif

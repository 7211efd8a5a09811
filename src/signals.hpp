// The signal handlers and every byte they touch.  A handler records (a
// count, a flag, the signal's number) and returns; the run sees what was
// recorded where it checks and when a wait ends, and acts on it in one
// place.  The one wait that a handled signal ends is here too, so that
// none can come between the check and the wait and go unseen.
#ifndef VELL_SIGNALS_HPP
#define VELL_SIGNALS_HPP

#include <csignal>
#include <cstdint>

#include <poll.h>

#include "counts.hpp"

// Records what vell was started ignoring, and installs the handlers of
// the signal table, all of them let in whatever mask vell inherits.
void installSignals();

int brokenPipes();

// Whether the first signal that ends the run came from the kernel for a
// terminal (which then went to the consumer too, for the signals a
// terminal sends to its foreground group).
int endSignalFromTerminal();

// Whether the counts were asked for (SIGUSR1, or SIGINFO where there is
// one) since the last call.
int countsWanted();

// The counts that SIGUSR1's line tells, from the run's start.
void countsToTell(const Counts *c);

// Acts on what the handlers recorded: writes the counts when they were
// asked for, and ends the run when a signal that ends it came.  The wait
// (awaitReady) calls it when a signal ended the wait, and the block loop
// as it goes.
void actOnSignals();

// Microseconds on a clock that only goes forward.
int64_t nowUs();

int64_t secondsFromNow(int seconds);

// The most descriptors one wait takes.
constexpr int MaxAwaited = 4;

// What a wait returns when a handled signal ended it and was acted on.
constexpr int Woken = -2;

// Waits until one of the n descriptors is ready, a handled signal comes,
// or the clock (nowUs) reaches deadline (-1: no deadline).  Returns the count of
// ready descriptors, 0 when the deadline came, Woken when a signal came
// (or had come before the wait), which it has acted on (actOnSignals), or
// -1 with errno (EINVAL: more than MaxAwaited).
int awaitReady(struct pollfd *fds, int n, int64_t deadline);

// Writes to fd wait in the kernel, as a blocking write does, until
// writesWaitNoMore(fd): a handler that must end a wait makes fd
// non-blocking again, so that a write the run starts after its check
// cannot outwait a signal.  -1 with errno where fd's flags cannot be
// changed; its writes then do not wait.
int writesWaitIn(int fd);

// Before the run's check: a write that a handler made non-blocking waits
// in the kernel again.
void writesWaitAgain();

// fd's writes no longer wait, as it was opened: before it is closed.
void writesWaitNoMore(int fd);

// In a child about to run a command: every signal that vell was started
// ignoring ignored, every other at its default, and an empty mask, as
// env(1) leaves what it was given.  Only the signals vell or the keeper
// changed are set again: the others are still as vell was given them.
// Async-signal-safe.
void restoreChildSignals();

// For vell: a child's end (SIGCHLD) is recorded, and the run calls
// onEnd(arg) where it acts on signals: every wait then ends for it.
void watchChildEnds(void (*onEnd)(void *), void *arg);

// For the keeper: SIGCHLD blocked but in the mask put in *normal, which a
// wait lets it in with, and then interrupts the wait.  Returns 0, or -1.
int catchChildEnds(sigset_t *normal);

// Ignores, in the keeper, the signals that a terminal sends to its whole
// foreground group and any other that would end it, so that only SIGKILL
// can end it before vell.
void ignoreEndSignals();

// Ends the process by sig, as it would have ended without a handler.
[[noreturn]] void dieBy(int sig);

#endif

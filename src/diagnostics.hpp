// Every line vell writes goes to standard error through these functions.
#ifndef VELL_DIAGNOSTICS_HPP
#define VELL_DIAGNOSTICS_HPP

#define VELL_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Writes text and a newline; with withSystemText non-zero, writes
// "text: strerror(errno)" instead.  A null text writes nothing (or an empty
// text before the system text).  Flushes standard error.
void printError(int withSystemText, const char *text);

// Writes an informational line (a byte count, an expected close).
void printMsg(const char *text);

// Writes a notice as printError does, unless informational lines are off.
void printNotice(int withSystemText, const char *text);

// Turns the informational lines (printMsg, printNotice) off, or on again.
void setQuiet(int quiet);

// The same, with the text formatted as printf does, whatever its length;
// errno is kept for the system text.
void printErrorf(int withSystemText, const char *format, ...) VELL_PRINTF(2, 3);
void printMsgf(const char *format, ...) VELL_PRINTF(1, 2);

// The status a failure (code 1) ends with: 1, or 125 once a consumer
// runs, as env(1) and timeout(1) tell their own failures from the
// command's.
extern int FailureStatus;

// Ends the process normally with the given status (FailureStatus for 1);
// exit handlers run, and so remove whatever temporary files the run still
// has and end a consumer that still runs.
[[noreturn]] void errorExit(int code);

// Holds each standard descriptor that is closed on /dev/null (standard
// input write-only, so that reading it still fails), so that an opening of
// the FIFO never takes one and the diagnostics never go into the stream.
void holdStandardFds();

// The first error line written, without its newline; empty when none was.
const char *firstError();

// The one way a failure ends the run: the line (the system text taken
// first), then errorExit(1).
[[noreturn]] void fatal(int withSystemText, const char *format, ...) VELL_PRINTF(2, 3);

#endif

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

// The same, with the text formatted as printf does, whatever its length;
// errno is kept for the system text.
void printErrorf(int withSystemText, const char *format, ...) VELL_PRINTF(2, 3);
void printMsgf(const char *format, ...) VELL_PRINTF(1, 2);

// Ends the process normally with the given status; exit handlers run, and
// so remove whatever temporary files the run still has.
[[noreturn]] void errorExit(int code);

// The one way a failure ends the run: the line (the system text taken
// first), then errorExit(1).
[[noreturn]] void fatal(int withSystemText, const char *format, ...) VELL_PRINTF(2, 3);

#endif

// Every line vell writes goes to standard error through these functions.
#ifndef VELL_DIAGNOSTICS_HPP
#define VELL_DIAGNOSTICS_HPP

// Writes text and a newline; with withSystemText non-zero, writes
// "text: strerror(errno)" instead.  A null text writes nothing (or an empty
// text before the system text).  Flushes standard error.  Returns 0.
int printError(int withSystemText, const char *text);

// Writes an informational line (a byte count, an expected close).  Returns 0.
int printMsg(const char *text);

// Ends the process normally with the given status.
[[noreturn]] void errorExit(int code);

#endif

// What the user meets of the command line: --help and --version, each
// form's check of the options and operands the pass took, with its lines
// and status (the FIFO form's usage text and 1, as it always was; the
// command form's own line and 125, as env(1) and timeout(1) end a usage
// error), and the hints for a line that looks like the other form.
#ifndef VELL_USAGE_HPP
#define VELL_USAGE_HPP

#include "options.hpp"

// Reads the command line into *o: answers --help and --version (on
// standard output, status 0), and ends the run on a usage error, with the
// reason where the line shows one.  The lines of the run then speak as its
// form does.
void readCommandLine(int argc, char *argv[], Options *o);

// The read size of the form where -r is not given, for standard input as
// it is.
void settleReadSize(Options *o);

// Whether name, with no slash in it, is a program on PATH.
int onPath(const char *name);

// A FIFO operand that names a program: says how the command form would run
// it, and ends the run.
[[noreturn]] void hintCommandForm(const char *name);

#endif

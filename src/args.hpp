// The command line: the usage text, sizes and seconds as the options take
// them, and what the operands after the options are.
#ifndef VELL_ARGS_HPP
#define VELL_ARGS_HPP

// A block size (-b): a positive multiple of 512, read as "%d" reads it
// (the rest ignored).  An empty argument keeps the size in force; so does
// one with no number, which is rejected.  Returns whether *size is
// acceptable.
int parseSize(const char *arg, int *size);

// A size written in bytes or, with K or M after the number (either case),
// in KiB or MiB; blanks may come before it, nothing after.  It must be a
// positive multiple of 512.  An empty argument keeps *size.  Returns
// whether it is acceptable.
int parseScaled(const char *arg, int *size);

// Seconds (-t, -w), 1 to 30000, into *t; -1 there when there is no number.
// Returns whether *t is acceptable.
int parseSeconds(const char *arg, int *t);

// An argument of two dashes and a name other than --help and --version.
int isLongOption(const char *arg);

// Whether the count operands are a command: more than one, and one after
// the first holding {}.
int isCommand(int count, char *const operands[]);

// Whether name, with no slash in it, is a program on PATH.
int onPath(const char *name);

// Writes the usage text to standard error and ends the run with status 1,
// after the caller's own line if there is one.
[[noreturn]] void usageExit();

// --help and --version, alone on the command line: answered on standard
// output, and the run ends.
void answerLongOption(int argc, char *argv[]);

// After an explicit -- (dashDash), the command form was meant: says what
// the count operands lack, and ends the run where they are no command
// and no single FIFO path.
void checkOperands(int count, char *operands[], int command, int dashDash);

#endif

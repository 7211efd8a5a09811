// The command line: which form it is, and every option parsed once into
// one value that the run reads.  The FIFO form parses -b and -t as it
// always has (a number and whatever follows, unknown options reported and
// ignored, a usage error status 1); the command form takes sizes with K
// or M and numbers strictly, refuses what it does not know, and ends every
// usage error with 125, as env(1) and timeout(1) do.
#ifndef VELL_OPTIONS_HPP
#define VELL_OPTIONS_HPP

#include <cstdio>

// The option letters, as getopt writes them: a colon after one that takes
// a value.
#define VELL_OPTION_LETTERS "b:t:fvw:r:"

enum Form {
    FifoForm,    // vell [options] FIFO
    CommandForm, // vell [options] [--] command ... {} ...
};

struct Options {
    Form form = FifoForm;
    int replay = 0;       // -f
    int verbose = 0;      // -v
    int blockSize = 4096; // -b: bytes per write
    int readSize = 512;   // -r: the largest read; the form's default unless given
    int readGiven = 0;
    int openWait = 1800;        // -t: seconds to wait for the first opening
    int reopenWait = 0;         // -w: seconds to wait for a reopening; 0 when not given
    const char *fifo = nullptr; // the FIFO form's operand
    int count = 0;              // the command form's operands
    char *const *command = nullptr; // the command and its arguments
};

// Reads the command line into *o.  Answers --help and --version among the
// options (on standard output, status 0), and ends the run on a usage
// error, with the reason where the line shows one.
void parseCommandLine(int argc, char *argv[], Options *o);

// A size written in bytes or, with K or M after the number (either case),
// in KiB or MiB; blanks may come before it, nothing after.  It must be a
// positive multiple of 512.  An empty argument keeps *size.  Returns
// whether it is acceptable.
int parseScaled(const char *arg, int *size);

// Whether name, with no slash in it, is a program on PATH.
int onPath(const char *name);

// A FIFO operand that names a program: says how the command form would run
// it, and ends the run.
[[noreturn]] void hintCommandForm(const char *name);

// The usage text, to to.
void printUsage(FILE *to);

#endif

// The command line: every option in one table, taken in one getopt pass
// into a list that the forms then check, and the form the operands make.
// The pass is pure: it prints nothing and looks at no file; the checks
// that answer the user are usage.cpp's.  The usage text is here, beside
// the table it tells.
#ifndef VELL_OPTIONS_HPP
#define VELL_OPTIONS_HPP

#include <cstdint>
#include <cstdio>

enum Form {
    FifoForm,    // vell [options] FIFO
    CommandForm, // vell [options] [--] command ... {} ...
};

struct Options {
    Form form = FifoForm;
    int replay = 0;       // -f
    int verbose = 0;      // -v
    int spill = 0;        // -s: the command is given a regular file of the whole input
    int blockSize = 4096; // -b: bytes per write
    int readSize = 512;   // -r: the largest read; the form's default unless given
    int readGiven = 0;
    int openWait = 1800;        // -t: seconds to wait for the first opening
    int reopenWait = 0;         // -w: seconds to wait for a reopening; 0 when not given
    int64_t recordLimit = -1;   // -m: what the recording holds, 0 no limit; -1 not given
    const char *fifo = nullptr; // the FIFO form's operand
    int count = 0;              // the command form's operands
    char *const *command = nullptr; // the command and its arguments
};

// How an option's value is read, in each form.
enum ValueKind {
    NoValue,   // a flag
    BlockSize, // FIFO form: a number as "%d" reads it, a multiple of 512
    ReadSize,  // bytes, or with K or M: a multiple of 512
    Seconds,   // 1 to 30000; the FIFO form ignores what follows the number
    Bytes,     // bytes, or with K, M or G; 0 too
};

// One option: what it sets (an int, or with wide a 64-bit count), what
// says it was given (or null), the line
// the FIFO form refuses a value with (%d the value as read, or %s the
// argument, as showsArg says), what the command form's refusal calls it,
// how its value reads, and its letter.  Its line of the usage text is
// printUsage's.
struct OptionRow {
    int Options::*field;
    int Options::*given;
    const char *fifoRefusal;
    const char *commandName;
    ValueKind kind;
    int showsArg;
    char letter;
    int64_t Options::*wide = nullptr;
};

extern const OptionRow OptionTable[];
extern const int OptionCount;

// The option string getopt is given: '+' ends the options at the first
// operand, whatever POSIXLY_CORRECT says; ':' has getopt report nothing.
// Built from the table into buf.
const char *optionLetters(char *buf, int size);

// One thing the options' pass took, in order.
enum ArgKind {
    OptionArg,  // an option of the table, row its index
    UnknownArg, // a letter not in the table
    MissingArg, // an option whose value is missing
    LongArg,    // a long option other than --help and --version
};

struct Arg {
    ArgKind kind;
    int row;           // OptionArg: the table's row
    char letter;       // the letter as given
    const char *value; // the value, or the long option
};

// The command line as the pass left it.  args is the caller's array of
// at least argSlots(argc, argv) entries.
struct CommandLine {
    int argc = 0;
    char **argv = nullptr;
    Arg *args = nullptr;
    int nargs = 0;
    int first = 0;                // where the operands begin
    int dashDash = 0;             // an explicit -- ended the options
    const char *answer = nullptr; // --help or --version among the options
};

// The most the pass can take from argv: one an option letter.
int argSlots(int argc, char *const argv[]);

// The one getopt pass over argv.  Returns 0.
int parseCommandLine(int argc, char *argv[], Arg *args, CommandLine *cl);

// The form the operands make: a command where one after the first holds
// {}, or where an explicit -- comes before several.
Form formOf(const CommandLine *cl);

// --help or --version, where the line asks for one: among the options, or
// in the FIFO form among the operands too (vell fifo --help).
const char *answerOf(const CommandLine *cl);

// Whether the operands are a command: more than one, and one after the
// first holding {}.
int isCommand(int count, char *const operands[]);

// Reads arg as the form reads a value of kind into *value (which keeps its
// value where an empty argument is taken as none).  Returns whether it is
// acceptable.
int readValue(Form form, ValueKind kind, const char *arg, int64_t *value);

// The usage text, to to: the fixed lines, then a line for each option
// they do not tell.
void printUsage(FILE *to);

// A size written in bytes or, with K or M after the number (either case),
// in KiB or MiB; blanks may come before it, nothing after.  It must be a
// positive multiple of 512.  An empty argument keeps *size.  Returns
// whether it is acceptable.
int parseScaled(const char *arg, int *size);

// A count of bytes, or with K, M or G after the number (either case) of
// KiB, MiB or GiB, 0 too; blanks may come before it, nothing after.
// Returns whether it is acceptable.
int parseBytes(const char *arg, int64_t *size);

#endif

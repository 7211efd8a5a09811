#include "usage.hpp"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "texts.hpp"

int onPath(const char *name)
{
    const char *path = getenv("PATH");

    if (strchr(name, '/') != nullptr || *name == '\0' || path == nullptr)
        return 0;
    for (const char *p = path;; p++) {
        const char *colon = strchr(p, ':');
        int len = colon ? static_cast<int>(colon - p) : static_cast<int>(strlen(p));
        char file[PATH_MAX];
        int n =
            snprintf(file, sizeof file, "%.*s/%s", len ? len : 1, len ? p : ".", name);
        if (n > 0 && static_cast<size_t>(n) < sizeof file && access(file, X_OK) == 0)
            return 1;
        if (colon == nullptr)
            return 0;
        p = colon;
    }
}

// A rejected FIFO form's line ends with the usage text and status 1,
// after the caller's own line if there is one.
[[noreturn]] static void usageExit()
{
    printUsage(stderr);
    errorExit(1);
}

// A rejected command form's line: vell's own line, where to look, and 125.
[[noreturn]] static void refuseUsage(const char *format, ...) VELL_PRINTF(1, 2);
[[noreturn]] static void refuseUsage(const char *format, ...)
{
    char line[512];
    va_list ap;

    va_start(ap, format);
    // The analyzer cannot see that ap was started.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    (void)vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    say("%s", line);
    (void)fprintf(stderr, "Try 'vell --help' for more information.\n");
    exit(125);
}

// Ends an answer on standard output, reporting a write that failed.
[[noreturn]] static void answered()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        fatal(1, "Can't write to stdout");
    exit(0);
}

// How the command form runs name.
static void printCommandForm(const char *name)
{
    printErrorf(0, "To run %s on a private FIFO: vell -- %s ... {}", name, name);
}

void hintCommandForm(const char *name)
{
    printCommandForm(name);
    errorExit(1);
}

// Sets the option of row to value, and notes that it was given.
static void setOption(const OptionRow &row, int64_t value, Options *o)
{
    if (row.wide != nullptr)
        o->*row.wide = value;
    else
        o->*row.field = static_cast<int>(value);
    if (row.given != nullptr)
        o->*row.given = 1;
}

// Takes one option of the FIFO form as the pass took it: a value it
// cannot read ends the run; an unknown option is reported, as getopt
// reports it, and the run goes on without it.
static void takeFifoOption(const CommandLine *cl, const Arg *a, Options *o)
{
    if (a->kind == LongArg) {
        printErrorf(0, "Unknown option %s", a->value);
        usageExit();
    }
    char letter[2] = {a->letter, '\0'};
    // As getopt reports them, under the name vell was run by.
    if (a->kind == UnknownArg)
        (void)fprintf(stderr, "%s: invalid option -- '%s'\n", cl->argv[0], letter);
    if (a->kind == MissingArg)
        (void)fprintf(stderr, "%s: option requires an argument -- '%s'\n", cl->argv[0],
                      letter);
    if (a->kind != OptionArg)
        return;
    const OptionRow &row = OptionTable[a->row];
    int64_t value = row.wide != nullptr ? o->*row.wide : o->*row.field;
    if (!readValue(FifoForm, row.kind, a->value, &value)) {
        if (row.showsArg)
            printErrorf(0, row.fifoRefusal, a->value);
        else
            printErrorf(0, row.fifoRefusal, static_cast<int>(value));
        usageExit();
    }
    setOption(row, value, o);
}

// Takes one option of the command form: strictly.
static void takeCommandOption(const Arg *a, Options *o)
{
    char letter[3] = {'-', a->letter, '\0'};

    if (a->kind == LongArg)
        refuseUsage("unknown option %s", a->value);
    if (a->kind == MissingArg)
        refuseUsage("option %s needs a value", letter);
    if (a->kind == UnknownArg)
        refuseUsage("unknown option %s", letter);
    const OptionRow &row = OptionTable[a->row];
    int64_t value = row.wide != nullptr ? o->*row.wide : o->*row.field;
    if (!readValue(CommandForm, row.kind, a->value, &value))
        refuseUsage(
            "-%c %s: the %s is %s", a->letter, a->value, row.commandName,
            row.kind == Seconds ? "a whole number of seconds from 1 to 30000"
            : row.kind == Bytes
                ? "a number of bytes, or with K, M or G (400M, 2G); 0 for no limit"
                : "a positive multiple of 512, in bytes or with K or M (64K, 1M)");
    setOption(row, value, o);
}

// The FIFO form's operands: exactly one, the FIFO.  What looks like a
// command line without {} is told how the command form goes.
static void checkFifoOperands(int count, char *operands[], int dashDash)
{
    struct stat st;

    if (count == 1)
        return;
    if (dashDash && count == 0)
        printError(0,
                   "No command follows; a command needs {} where the FIFO's path goes");
    if (count > 1 && stat(operands[0], &st) == -1 && onPath(operands[0]))
        printCommandForm(operands[0]);
    else if (count > 1 && operands[1][0] == '-')
        printErrorf(0, "Options come before the FIFO: vell %s ... %s", operands[1],
                    operands[0]);
    usageExit();
}

void readCommandLine(int argc, char *argv[], Options *o)
{
    CommandLine cl;
    Arg *args = static_cast<Arg *>(
        calloc(static_cast<size_t>(argSlots(argc, argv)), sizeof(Arg)));

    if (args == nullptr)
        fatal(1, "%s", Fixed::NoMemory);
    (void)parseCommandLine(argc, argv, args, &cl);
    const char *answer = answerOf(&cl);
    if (answer != nullptr && strcmp(answer, "--help") == 0) {
        printUsage(stdout);
        answered();
    }
    if (answer != nullptr) {
        (void)printf("vell %s\n", Fixed::Version);
        answered();
    }
    o->form = formOf(&cl);
    int command = o->form == CommandForm;
    int count = argc - cl.first;
    char **operands = argv + cl.first;
    setVoice(command, !command);
    for (int i = 0; i < cl.nargs; i++)
        if (command)
            takeCommandOption(&cl.args[i], o);
        else
            takeFifoOption(&cl, &cl.args[i], o);
    free(args);
    if (command && !isCommand(count, operands))
        refuseUsage("a command needs {} where the FIFO's path goes: vell -- %s ... {}",
                    operands[0]);
    if (!command)
        checkFifoOperands(count, operands, cl.dashDash);
    if (!command && o->reopenWait > 0 && !o->replay) {
        printError(0, "Option -w needs -f");
        usageExit();
    }
    // The command form's own read size, where -r is not given, is never
    // below the block: it divides nothing.
    if (o->readGiven && o->readSize <= o->blockSize && o->blockSize % o->readSize != 0) {
        if (command)
            refuseUsage("-r %d must divide the block size %d", o->readSize, o->blockSize);
        printErrorf(0, "Readsize: %d must divide the blocksize %d", o->readSize,
                    o->blockSize);
        usageExit();
    }
    setVoice(command, !command || o->verbose);
    o->fifo = command ? nullptr : operands[0];
    o->count = count;
    o->command = command ? operands : nullptr;
}

// The read size of the command form where -r is not given: 1 MiB from a
// file, which the kernel moves without a copy; 64 KiB from anything else,
// which vell holds in its buffer: a pipe's own size, so that no pipe is
// grown and vell's memory stays near dd's (256 KiB measured a tenth less
// CPU at 1.3 times dd's peak RSS); never below the block.
void settleReadSize(Options *o)
{
    struct stat st;

    if (o->form != CommandForm || o->readGiven)
        return;
    int size = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? 1 << 20 : 64 << 10;
    o->readSize = o->blockSize > size ? o->blockSize : size;
}

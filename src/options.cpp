#include "options.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "texts.hpp"

// The options, as getopt takes them, the same letters in both forms: '+'
// ends them at the first operand, whatever POSIXLY_CORRECT says; ':' has
// getopt leave the reports to vell.
static constexpr const char *Letters = "+" VELL_OPTION_LETTERS;
static constexpr const char *CommandLetters = ":" VELL_OPTION_LETTERS;

// Reads a leading decimal integer as "%d" would: blanks skipped, an optional
// sign, digits, the rest ignored.  Returns 1 with *value set; 0 when there is
// no number or it does not fit an int; -1 when the text is only blanks.
// With end, the text after the number goes there.
static int parseInt(const char *text, int *value, const char **end = nullptr)
{
    const char *p = text;
    char *stop;
    long v;

    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0')
        return -1;
    errno = 0;
    v = strtol(p, &stop, 10);
    if (stop == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    *value = static_cast<int>(v);
    if (end != nullptr)
        *end = stop;
    return 1;
}

// A block size as the FIFO form takes it (-b): a positive multiple of
// 512, read as "%d" reads it (the rest ignored).  An empty argument keeps
// the size in force; so does one with no number, which is rejected.
static int parseSize(const char *arg, int *size)
{
    int r = parseInt(arg, size);

    return r == -1 || (r == 1 && *size > 0 && (*size & 511) == 0);
}

int parseScaled(const char *arg, int *size)
{
    const char *p = arg;
    char *end;

    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0')
        return 1;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return 0;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    int shift = *end == 'k' || *end == 'K' ? 10 : *end == 'm' || *end == 'M' ? 20 : 0;
    end += shift != 0;
    if (*end != '\0' || errno == ERANGE || v == 0 ||
        v > static_cast<unsigned long long>(INT_MAX >> shift) ||
        ((v << shift) & 511) != 0)
        return 0;
    *size = static_cast<int>(v << shift);
    return 1;
}

// Seconds (-t, -w), 1 to 30000, into *t; -1 there when there is no number.
// With strict, nothing may follow the number.
static int parseSeconds(const char *arg, int *t, int strict)
{
    const char *end = "";

    *t = -1;
    return parseInt(arg, t, &end) == 1 && *t >= 1 && *t <= 30000 &&
           (!strict || *end == '\0');
}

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

void printUsage(FILE *to)
{
    (void)fprintf(to, Fixed::Usage1, Fixed::Version);
    (void)fprintf(to, "\n%s\n%s\n%s\n", Fixed::Usage2, Fixed::Usage3, Fixed::Usage4);
    (void)fprintf(to, "   or: vell [-v] [-b size] [-r size] [-t sec] [-w sec] -- command "
                      "... {} ...\n");
    (void)fprintf(to, "       runs command on a private FIFO, serves its every opening, "
                      "exits with its status\n");
    (void)fprintf(to, "-w seconds: Wait for a reopening: the second with -f, any with a "
                      "command; Range 1-30000\n");
    (void)fprintf(to, "-r readsize: Largest read, a multiple of 512 (K, M); default 512, "
                      "with a command 64K (file 1M)\n");
    (void)fprintf(to, "-v: With a command, write the counts and notices that the FIFO "
                      "form writes\n");
    (void)fprintf(to, "See vell(1).\n");
    (void)fflush(to);
}

// A rejected FIFO form's line ends with the usage text and status 1,
// after the caller's own line if there is one.
[[noreturn]] static void usageExit()
{
    printUsage(stderr);
    errorExit(1);
}

// A rejected command form's line: vell's own line, where to look, and 125.
[[noreturn]] static void refuse(const char *format, ...) VELL_PRINTF(1, 2);
[[noreturn]] static void refuse(const char *format, ...)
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

// What the command line holds before the options are taken: where the
// operands begin, whether an explicit -- ended the options, and --help or
// --version among the options.
struct Shape {
    int first = 0;
    int dashDash = 0;
    const char *answer = nullptr;
};

// Finds the operands as getopt would, option letters that take a value
// skipping it: so that the form is known before an option is read.
static Shape shapeOf(int argc, char *argv[])
{
    Shape s;
    int i = 1;

    while (i < argc) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            s.dashDash = 1;
            i++;
            break;
        }
        if (a[0] != '-' || a[1] == '\0')
            break;
        i++;
        if (a[1] == '-') { // a long option: only two are known
            if (s.answer == nullptr &&
                (strcmp(a, "--help") == 0 || strcmp(a, "--version") == 0))
                s.answer = a;
            continue;
        }
        for (const char *c = a + 1; *c != '\0'; c++) {
            const char *letter = strchr(Letters + 1, *c);
            if (letter != nullptr && *c != ':' && letter[1] == ':') {
                i += c[1] == '\0'; // the value is the next argument
                break;
            }
        }
    }
    s.first = i < argc ? i : argc;
    return s;
}

// Whether the count operands are a command: more than one, and one after
// the first holding {}.
static int isCommand(int count, char *const operands[])
{
    for (int i = 1; i < count; i++)
        if (strstr(operands[i], "{}") != nullptr)
            return 1;
    return 0;
}

// Takes one option of the FIFO form, as getopt returned it.
static void takeFifoOption(int ch, Options *o)
{
    int t;

    switch (ch) {
    case 'f':
        o->replay = 1;
        break;
    case 'v':
        o->verbose = 1;
        break;
    case 'b':
        if (!parseSize(optarg, &o->blockSize)) {
            printErrorf(0, Fixed::BadBlock, o->blockSize);
            usageExit();
        }
        break;
    case 't':
        if (!parseSeconds(optarg, &t, 0)) {
            printErrorf(0, Fixed::BadTimeout, t);
            usageExit();
        }
        o->openWait = t;
        break;
    case 'w':
        if (!parseSeconds(optarg, &t, 0)) {
            printErrorf(0,
                        "Wait in seconds for the second opening (-w) must be between 1 "
                        "and 30000, was: %s",
                        optarg);
            usageExit();
        }
        o->reopenWait = t;
        break;
    case 'r':
        if (!parseScaled(optarg, &o->readSize)) {
            printErrorf(0,
                        "Readsize: %s is invalid: must be a positive multiple of 512, in "
                        "bytes or with K or M",
                        optarg);
            usageExit();
        }
        o->readGiven = 1;
        break;
    default:
        // getopt has reported it; the run goes on without it.
        break;
    }
}

// Takes one option of the command form, as getopt returned it: strictly.
static void takeCommandOption(int ch, Options *o)
{
    char letter[3] = {'-', '?', '\0'};
    const char *sizes = "a positive multiple of 512, in bytes or with K or M (64K, 1M)";
    const char *seconds = "a whole number of seconds from 1 to 30000";
    int t;

    switch (ch) {
    case 'f':
        o->replay = 1;
        break;
    case 'v':
        o->verbose = 1;
        break;
    case 'b':
        if (!parseScaled(optarg, &o->blockSize) || *optarg == '\0')
            refuse("-b %s: the block size is %s", optarg, sizes);
        break;
    case 'r':
        if (!parseScaled(optarg, &o->readSize) || *optarg == '\0')
            refuse("-r %s: the read size is %s", optarg, sizes);
        o->readGiven = 1;
        break;
    case 't':
    case 'w':
        if (!parseSeconds(optarg, &t, 1))
            refuse("-%c %s: the wait is %s", ch, optarg, seconds);
        (ch == 't' ? o->openWait : o->reopenWait) = t;
        break;
    case ':':
        letter[1] = static_cast<char>(optopt);
        refuse("option %s needs a value", letter);
    default:
        letter[1] = static_cast<char>(optopt);
        refuse("unknown option %s", letter);
    }
}

// The read size of the command form where -r is not given: 1 MiB from a
// file, which the kernel moves without a copy; 64 KiB from anything else,
// which vell holds in its buffer: a pipe's own size, so that no pipe is
// grown and vell's memory stays near dd's (256 KiB measured a tenth less
// CPU at 1.3 times dd's peak RSS); never below the block.
static int commandReadSize(int blockSize)
{
    struct stat st;
    int size = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? 1 << 20 : 64 << 10;

    return blockSize > size ? blockSize : size;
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

void parseCommandLine(int argc, char *argv[], Options *o)
{
    Shape s = shapeOf(argc, argv);
    int count = argc - s.first;
    char **operands = argv + s.first;
    int isCommandLine =
        (count > 1 && isCommand(count, operands)) || (s.dashDash && count > 1);

    // In the FIFO form every argument is vell's own: --help or --version
    // after the FIFO answers too (vell fifo --help).  A command's are its.
    for (int i = 0; s.answer == nullptr && !isCommandLine && !s.dashDash && i < count;
         i++)
        if (strcmp(operands[i], "--help") == 0 || strcmp(operands[i], "--version") == 0)
            s.answer = operands[i];
    if (s.answer != nullptr && strcmp(s.answer, "--help") == 0) {
        printUsage(stdout);
        answered();
    }
    if (s.answer != nullptr) {
        (void)printf("vell %s\n", Fixed::Version);
        answered();
    }
    // An explicit -- before several operands means a command.
    o->form = isCommandLine ? CommandForm : FifoForm;
    int command = o->form == CommandForm;
    setForm(command, 0);
    opterr = !command;
    for (int inside = 0;;) { // the argument getopt is in the middle of, if any
        // getopt would take a long option apart into letters that set
        // options nobody meant.
        const char *arg = optind < s.first ? argv[optind] : "";
        if (optind != inside && arg[0] == '-' && arg[1] == '-' &&
            isalpha(static_cast<unsigned char>(arg[2]))) {
            if (command)
                refuse("unknown option %s", arg);
            printErrorf(0, "Unknown option %s", arg);
            usageExit();
        }
        int at = optind;
        int ch = getopt(s.first, argv, command ? CommandLetters : Letters);
        if (ch == -1)
            break;
        inside = optind == at ? at : 0;
        if (command)
            takeCommandOption(ch, o);
        else
            takeFifoOption(ch, o);
    }
    if (command && !isCommand(count, operands))
        refuse("a command needs {} where the FIFO's path goes: vell -- %s ... {}",
               operands[0]);
    if (!command)
        checkFifoOperands(count, operands, s.dashDash);
    if (!command && o->reopenWait > 0 && !o->replay) {
        printError(0, "Option -w needs -f");
        usageExit();
    }
    if (command && !o->readGiven)
        o->readSize = commandReadSize(o->blockSize);
    if (o->readSize <= o->blockSize && o->blockSize % o->readSize != 0) {
        char size[32];
        (void)snprintf(size, sizeof size, "%d", o->readSize);
        if (command)
            refuse("-r %s must divide the block size %d", size, o->blockSize);
        printErrorf(0, "Readsize: %d must divide the blocksize %d", o->readSize,
                    o->blockSize);
        usageExit();
    }
    setForm(command, o->verbose);
    o->fifo = command ? nullptr : operands[0];
    o->count = count;
    o->command = command ? operands : nullptr;
}

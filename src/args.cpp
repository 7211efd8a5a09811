/*
 * Turns option arguments into checked numbers and sorts out what the operands after the options
 * mean. The size and seconds parsers only return whether a value is acceptable, so reporting is
 * left to their caller, while the functions from usageExit on write text and can end the process.
 * parseSize and parseSeconds share parseInt, which ignores trailing text; parseScaled does its
 * own, stricter reading.
 */
#include "args.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.hpp"

// Reads a leading decimal integer as "%d" would: blanks skipped, an optional
// sign, digits, the rest ignored.  Returns 1 with *value set; 0 when there is
// no number or it does not fit an int; -1 when the text is only blanks.
static int parseInt(const char *text, int *value)
{
    const char *p = text;
    char *end;
    long v;

    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0')
        return -1;
    // strtol sets errno only on failure, so a stale ERANGE would reject a good number.
    errno = 0;
    v = strtol(p, &end, 10);
    // Where long is wider than int, strtol accepts values that the cast below would change, hence
    // the explicit limits.
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    *value = static_cast<int>(v);
    return 1;
}

int parseSize(const char *arg, int *size)
{
    int r = parseInt(arg, size);

    // The low nine bits are zero only in multiples of 512: 1000 & 511 is 488, so 1000 is refused.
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
    // strtoull accepts a minus sign and wraps the value, so the first character must be a digit.
    if (!isdigit(static_cast<unsigned char>(*p)))
        return 0;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    int shift = *end == 'k' || *end == 'K' ? 10 : *end == 'm' || *end == 'M' ? 20 : 0;
    // Steps over one suffix letter at most, so "4kb" still has its b left and is refused.
    end += shift != 0;
    // The limit is shifted down before v is shifted up, so the result fits an int: with M it is
    // 2047, and "2048M" is refused.
    if (*end != '\0' || errno == ERANGE || v == 0 ||
        v > static_cast<unsigned long long>(INT_MAX >> shift) ||
        ((v << shift) & 511) != 0)
        return 0;
    *size = static_cast<int>(v << shift);
    return 1;
}

int parseSeconds(const char *arg, int *t)
{
    *t = -1;
    // A number out of range, such as 40000, stays in *t although the result is 0.
    return parseInt(arg, t) == 1 && *t >= 1 && *t <= 30000;
}

int isLongOption(const char *arg)
{
    return arg[0] == '-' && arg[1] == '-' &&
           isalpha(static_cast<unsigned char>(arg[2])) && strcmp(arg, "--help") != 0 &&
           strcmp(arg, "--version") != 0;
}

int isCommand(int count, char *const operands[])
{
    // Starts after the program name; {} may also be part of a longer argument.
    for (int i = 1; i < count; i++)
        if (strstr(operands[i], "{}") != nullptr)
            return 1;
    return 0;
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
        // An empty PATH entry means the current directory, so ":/bin" tries "./name" and then
        // "/bin/name".
        int n =
            snprintf(file, sizeof file, "%.*s/%s", len ? len : 1, len ? p : ".", name);
        // A result that reaches the buffer's size was cut short and would name another file, so it
        // is skipped.
        if (n > 0 && static_cast<size_t>(n) < sizeof file && access(file, X_OK) == 0)
            return 1;
        if (colon == nullptr)
            return 0;
        p = colon;
    }
}

static constexpr const char *Version = "1.13";

static void printUsage(FILE *to)
{
    (void)fprintf(
        to,
        "Vell version %s. Usage: vell [-b blocksize=4096] [-t timeout=1800] [-f] "
        "FIFOname\n",
        Version);
    (void)fprintf(to, "blocksize: Outblocksize in KB, should normally be the default\n");
    (void)fprintf(
        to, "timeout: Seconds to wait while trying to open the FIFO; Range 1-30000\n");
    (void)fprintf(to,
                  "-f: Ignore a pipe close and resend the data before the pipe close\n");
    (void)fprintf(to,
                  "-w seconds: With -f, seconds to wait for the second opening; Range "
                  "1-30000\n");
    (void)fprintf(to,
                  "-r readsize: Largest read in bytes, a multiple of 512; default 512, "
                  "fast 1048576\n");
    (void)fprintf(to, "-- command args: Run command with {} replaced by the path of a "
                      "private FIFO; exit with its status\n");
    (void)fprintf(to,
                  "-v: With a command, write the counts and notices as without one\n");
    (void)fflush(to);
}

// A rejected command line ends with the usage text and status 1, after the
// caller's own line if there is one.
void usageExit()
{
    printUsage(stderr);
    errorExit(1);
}

// After an explicit --, the command form was meant: says what it lacks.
void checkOperands(int count, char *operands[], int command, int dashDash)
{
    struct stat st;

    if (command || (count == 1 && !dashDash))
        return;
    if (dashDash && count == 0)
        printError(0,
                   "No command follows; a command needs {} where the FIFO's path goes");
    else if (dashDash && count > 1)
        printError(0, "A command needs {} where the FIFO's path goes");
    // A single operand after -- passes, since it may be a FIFO's path.
    if (count != 1)
        usageExit();
    if (stat(operands[0], &st) == -1 && errno == ENOENT && onPath(operands[0])) {
        // The calls in onPath may have changed errno, so the reason stat failed is put back for
        // the message.
        errno = ENOENT;
        printErrorf(1, "Can't open pipe(1) %s", operands[0]);
        fatal(0, "To run %s on a private FIFO: vell -- %s ... {}", operands[0],
              operands[0]);
    }
}

// Ends an answer on standard output, reporting a write that failed.
[[noreturn]] static void answered()
{
    // Output is buffered, so a full disk may show only at the flush; ferror catches an earlier
    // failure.
    if (fflush(stdout) != 0 || ferror(stdout))
        fatal(1, "Can't write to stdout");
    exit(0);
}

// --help and --version, alone on the command line.
void answerLongOption(int argc, char *argv[])
{
    if (argc != 2)
        return;
    if (strcmp(argv[1], "--help") == 0) {
        printUsage(stdout);
        answered();
    }
    if (strcmp(argv[1], "--version") == 0) {
        (void)printf("vell %s\n", Version);
        answered();
    }
}

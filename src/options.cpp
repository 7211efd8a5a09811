#include "options.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "texts.hpp"

const OptionRow OptionTable[] = {
    {&Options::blockSize, nullptr, Fixed::BadBlock, "block size", BlockSize, 0, 'b'},
    {&Options::openWait, nullptr, Fixed::BadTimeout, "wait", Seconds, 0, 't'},
    {&Options::replay, nullptr, nullptr, nullptr, NoValue, 0, 'f'},
    {&Options::reopenWait, nullptr,
     "Wait in seconds for the second opening (-w) must be between 1 and 30000, was: %s",
     "wait", Seconds, 1, 'w'},
    {&Options::readSize, &Options::readGiven,
     "Readsize: %s is invalid: must be a positive multiple of 512, in bytes or with K or "
     "M",
     "read size", ReadSize, 1, 'r'},
    {&Options::verbose, nullptr, nullptr, nullptr, NoValue, 0, 'v'},
    {&Options::spill, nullptr, nullptr, nullptr, NoValue, 0, 's'},
    {nullptr, nullptr,
     "Recording size (-m): %s is invalid: must be a number of bytes, or with K, M or G",
     "recording size", Bytes, 1, 'm', &Options::recordLimit},
};
const int OptionCount = sizeof OptionTable / sizeof OptionTable[0];

const char *optionLetters(char *buf, int size)
{
    int n = 0;

    buf[n++] = '+';
    buf[n++] = ':';
    for (int i = 0; i < OptionCount && n + 3 <= size; i++) {
        buf[n++] = OptionTable[i].letter;
        if (OptionTable[i].kind != NoValue)
            buf[n++] = ':';
    }
    buf[n] = '\0';
    return buf;
}

// The table's row of letter, or -1.
static int rowOf(int letter)
{
    for (int i = 0; i < OptionCount; i++)
        if (OptionTable[i].letter == letter)
            return i;
    return -1;
}

int argSlots(int argc, char *const argv[])
{
    int n = 1;

    for (int i = 1; i < argc; i++)
        n += static_cast<int>(strlen(argv[i])) + 1;
    return n;
}

int parseCommandLine(int argc, char *argv[], Arg *args, CommandLine *cl)
{
    char letters[2 * OptionCount + 3];

    *cl = CommandLine{};
    cl->argc = argc;
    cl->argv = argv;
    cl->args = args;
    opterr = 0;
    (void)optionLetters(letters, sizeof letters);
    for (int inside = 0;;) { // the argument getopt is in the middle of, if any
        // getopt would take a long option apart into letters that set
        // options nobody meant: it is taken whole.
        const char *arg = optind < argc ? argv[optind] : "";
        if (optind != inside && arg[0] == '-' && arg[1] == '-' &&
            isalpha(static_cast<unsigned char>(arg[2]))) {
            int answer = strcmp(arg, "--help") == 0 || strcmp(arg, "--version") == 0;
            if (answer && cl->answer == nullptr)
                cl->answer = arg;
            else if (!answer)
                cl->args[cl->nargs++] = Arg{LongArg, -1, '-', arg};
            optind++;
            continue;
        }
        int at = optind;
        int ch = getopt(argc, argv, letters);
        if (ch == -1) {
            cl->dashDash = optind == at + 1 && strcmp(argv[at], "--") == 0;
            break;
        }
        inside = optind == at ? at : 0;
        Arg a = {OptionArg, rowOf(ch), static_cast<char>(ch), optarg};
        if (ch == '?' || ch == ':')
            a = Arg{ch == '?' ? UnknownArg : MissingArg, rowOf(optopt),
                    static_cast<char>(optopt), nullptr};
        cl->args[cl->nargs++] = a;
    }
    cl->first = optind < argc ? optind : argc;
    return 0;
}

int isCommand(int count, char *const operands[])
{
    for (int i = 1; i < count; i++)
        if (strstr(operands[i], "{}") != nullptr)
            return 1;
    return 0;
}

Form formOf(const CommandLine *cl)
{
    int count = cl->argc - cl->first;
    char *const *operands = cl->argv + cl->first;

    return (count > 1 && isCommand(count, operands)) || (cl->dashDash && count > 1)
               ? CommandForm
               : FifoForm;
}

const char *answerOf(const CommandLine *cl)
{
    // In the FIFO form every argument is vell's own; a command's are its.
    if (cl->answer != nullptr || formOf(cl) == CommandForm || cl->dashDash)
        return cl->answer;
    for (int i = cl->first; i < cl->argc; i++)
        if (strcmp(cl->argv[i], "--help") == 0 || strcmp(cl->argv[i], "--version") == 0)
            return cl->argv[i];
    return nullptr;
}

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

int parseBytes(const char *arg, int64_t *size)
{
    const char *p = arg;
    char *end;

    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return 0;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    int shift = *end == 'k' || *end == 'K'   ? 10
                : *end == 'm' || *end == 'M' ? 20
                : *end == 'g' || *end == 'G' ? 30
                                             : 0;
    end += shift != 0;
    if (*end != '\0' || errno == ERANGE ||
        v > (static_cast<unsigned long long>(INT64_MAX) >> shift))
        return 0;
    *size = static_cast<int64_t>(v << shift);
    return 1;
}

int readValue(Form form, ValueKind kind, const char *arg, int64_t *value)
{
    // The FIFO form reads as it always has; the command form strictly,
    // an empty value refused.
    int command = form == CommandForm;
    int v = static_cast<int>(*value);
    int ok = 0;

    switch (kind) {
    case NoValue:
        *value = 1;
        return 1;
    case Bytes:
        return parseBytes(arg, value);
    case BlockSize:
        ok = command ? parseScaled(arg, &v) && *arg != '\0' : parseSize(arg, &v);
        break;
    case ReadSize:
        ok = parseScaled(arg, &v) && (!command || *arg != '\0');
        break;
    case Seconds:
        ok = parseSeconds(arg, &v, command);
        break;
    }
    *value = v;
    return ok;
}

void printUsage(FILE *to)
{
    (void)fprintf(to, Fixed::Usage1, Fixed::Version);
    (void)fprintf(to, "\n%s\n%s\n%s\n", Fixed::Usage2, Fixed::Usage3, Fixed::Usage4);
    (void)fprintf(to,
                  "   or: vell [-v] [-s] [-b size] [-r size] [-m size] [-t sec] [-w sec] "
                  "-- command ... {} ...\n");
    (void)fprintf(to, "       runs command on a private FIFO, serves its every opening, "
                      "exits with its status\n");
    (void)fprintf(to, "-w seconds: Wait for a reopening: the second with -f, any with a "
                      "command; Range 1-30000\n");
    (void)fprintf(to, "-r readsize: Largest read, a multiple of 512 (K, M); default 512, "
                      "with a command 64K (file 1M)\n");
    (void)fprintf(to, "-m size: Serve a reopening while the opening before took at most "
                      "size (K, M, G); 0 no limit; default 10000000\n");
    (void)fprintf(to,
                  "-s: With a command, give it a regular file of the whole input, for a "
                  "command that seeks\n");
    (void)fprintf(to, "-v: With a command, write the counts and notices that the FIFO "
                      "form writes\n");
    (void)fprintf(to, "See vell(1).\n");
    (void)fflush(to);
}

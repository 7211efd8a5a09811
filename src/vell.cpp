// vell: feed standard input into a named pipe in whole blocks, optionally
// replaying everything to a reader that closes once and opens again.
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "consumer.hpp"
#include "copy.hpp"
#include "diagnostics.hpp"
#include "fifo.hpp"
#include "replay.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"

static constexpr const char *Version = "1.13";

static int SigPipeP = 0; // replay after the reader's first close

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
    (void)fflush(to);
}

// A rejected command line ends with the usage text and status 1, after the
// caller's own line if there is one.
[[noreturn]] static void usageExit()
{
    printUsage(stderr);
    errorExit(1);
}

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
    errno = 0;
    v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    *value = static_cast<int>(v);
    return 1;
}

// A block size (-b): a positive multiple of 512.  An empty argument keeps
// the size in force; so does one with no number, which is rejected.
// Returns whether *size is acceptable.
static int parseSize(const char *arg, int *size)
{
    int r = parseInt(arg, size);

    return r == -1 || (r == 1 && *size > 0 && (*size & 511) == 0);
}

// A read size (-r): a positive multiple of 512 bytes, written in bytes or,
// with K or M after the number, in KiB or MiB; blanks may come before it.
// An empty argument keeps the size in force.  Returns whether *size is
// acceptable.
static int parseReadSize(const char *arg, int *size)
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
// Returns whether *t is acceptable.
static int parseSeconds(const char *arg, int *t)
{
    *t = -1;
    return parseInt(arg, t) == 1 && *t >= 1 && *t <= 30000;
}

// Takes one option as getopt returned it.
static void takeOption(int ch, int *blockSize, int *readSize)
{
    int t;

    switch (ch) {
    case 'f':
        SigPipeP = 1;
        break;
    case 'b':
        if (!parseSize(optarg, blockSize)) {
            printErrorf(0,
                        "Outputblocksize: %d is invalid: must  be a positive multiple "
                        "of 512",
                        *blockSize);
            usageExit();
        }
        break;
    case 't':
        if (!parseSeconds(optarg, &t)) {
            printErrorf(0,
                        "Timeout in seconds for pipe open must be between 1 and 3000, "
                        "was: %d",
                        t);
            usageExit();
        }
        Pwait = t;
        break;
    case 'w':
        if (!parseSeconds(optarg, &t)) {
            printErrorf(0,
                        "Wait in seconds for the second opening (-w) must be between 1 "
                        "and 30000, was: %s",
                        optarg);
            usageExit();
        }
        Wwait = t;
        break;
    case 'r':
        if (!parseReadSize(optarg, readSize)) {
            printErrorf(0, "Readsize: %s is invalid: must be a positive multiple of 512",
                        optarg);
            usageExit();
        }
        break;
    default:
        // getopt has reported it; the run goes on without it.
        break;
    }
}

// Two dashes and a letter: a long option, which getopt would take apart
// into letters that set options nobody meant.  vell has none but --help
// and --version, which are answered alone.
static int isLongOption(const char *arg)
{
    return arg[0] == '-' && arg[1] == '-' &&
           isalpha(static_cast<unsigned char>(arg[2])) && strcmp(arg, "--help") != 0 &&
           strcmp(arg, "--version") != 0;
}

// Reads the options; returns the index of the first operand.
static int parseOptions(int argc, char *argv[], int *blockSize, int *readSize)
{
    int ch;
    int inside = 0; // the argument getopt is in the middle of, if any

    // '+': options end at the first operand, whatever POSIXLY_CORRECT says.
    for (;;) {
        if (optind != inside && optind < argc && isLongOption(argv[optind])) {
            printErrorf(0, "Unknown option %s", argv[optind]);
            usageExit();
        }
        int at = optind;
        if ((ch = getopt(argc, argv, "+b:t:fw:r:")) == -1)
            break;
        inside = optind == at ? at : 0;
        takeOption(ch, blockSize, readSize);
    }
    if (Wwait > 0 && !SigPipeP) {
        printError(0, "Option -w needs -f");
        usageExit();
    }
    if (*readSize <= *blockSize && *blockSize % *readSize != 0) {
        printErrorf(0, "Readsize: %d must divide the blocksize %d", *readSize,
                    *blockSize);
        usageExit();
    }
    return optind;
}

// Ends an answer on standard output, reporting a write that failed.
[[noreturn]] static void answered()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        fatal(1, "Can't write to stdout");
    exit(0);
}

// --help and --version, alone on the command line.
static void answerLongOption(int argc, char *argv[])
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

// A closed standard descriptor would be taken by the open of the FIFO, and
// the diagnostics would then go into the stream.  Hold each closed one on
// /dev/null; standard input write-only, so that reading it still fails.
static void holdStandardFds()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDWR) != fd)
            errorExit(1);
    }
}

// The single pass: standard input to the FIFO once.  The buffer goes
// before the count line, so that its pages and those of the code that
// formats the line are never held at once.
static int singlePass(int pipeFd, int readSize, int blockSize, char *copyBuf,
                      long *byteCount)
{
    long r = cpStreamPipe(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf, byteCount);

    // A reader that came back to the pipe, or joined it, after bytes were
    // taken from it reads the stream from its middle.
    if (r >= 0) {
        holdStream(-1);
        if (letGoPipe(pipeFd)) {
            reportCut(1);
            r = PassCut;
        }
    }
    if (r < 0) {
        printError(0, "Error copying stdout out to pipe(no close expected)");
        printMsgf("Bytes written: %ld", *byteCount);
        passFailed(r);
    }
    free(copyBuf);
    printMsgf("Bytes written: %ld", *byteCount);
    return 0;
}

// The command form: a private FIFO, held for the consumer's opening, and
// the consumer started on it.  Returns the FIFO's path.
static const char *startCommand(int count, char *operands[])
{
    const char *fifo;

    installConsumerHandler();
    if (atexit(removeTemporaries) != 0 || (fifo = makePrivateFifo()) == nullptr)
        fatal(1, "Can't make a private FIFO in %s", tmpDir());
    prepareOpening(fifo);
    startConsumer(count, operands, fifo);
    return fifo;
}

int main(int argc, char *argv[])
{
    int blockSize = 4096;
    int readSize = 512;
    long byteCount = 0;
    const char *fifoName;
    char *copyBuf;
    int pipeFd;
    int status;
    struct stat st;

    holdStandardFds();
    answerLongOption(argc, argv);
    int first = parseOptions(argc, argv, &blockSize, &readSize);
    int count = argc - first;
    int command = count > 1 && isCommand(count, argv + first);
    if (count != 1 && !command)
        usageExit();
    copyBuf = static_cast<char *>(malloc(readSize > blockSize ? readSize : blockSize));
    if (copyBuf == nullptr)
        fatal(1, "malloc error");
    installHandlers();
    (void)growPipe(STDIN_FILENO, readSize);

    if (command)
        FailureStatus = 125; // from here on, a failure is vell's own
    if (command || SigPipeP)
        installEndHandlers();
    if (SigPipeP)
        prepareRecording(blockSize);
    fifoName = command ? startCommand(count, argv + first) : argv[first];
    if (!command && stat(fifoName, &st) == 0 && !S_ISFIFO(st.st_mode))
        fatal(0, "Error: Outputfile is not a pipe\n");
    (void)prepareWatch();
    if (SigPipeP)
        prepareReplay(fifoName);
    pipeFd = openForConsumer(fifoName, "1", Pwait, nullptr, &st);
    (void)watchPipe(pipeFd, fifoName);
    if (!SigPipeP) {
        status = singlePass(pipeFd, readSize, blockSize, copyBuf, &byteCount);
    } else {
        status = replayRun(fifoName, pipeFd, readSize, blockSize, copyBuf, &byteCount);
        free(copyBuf);
    }
    if (command)
        endWithConsumer();
    return status;
}

// vell: feed standard input into a named pipe in whole blocks, optionally
// replaying everything to a reader that closes once and opens again.
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.hpp"
#include "diagnostics.hpp"
#include "fifo.hpp"

static constexpr const char *Version = "1.13";

static int Pwait = 1800; // seconds to wait for a reader to open the FIFO
static int SigPipeP = 0; // replay after the reader's first close

static void printUsage()
{
    fprintf(stderr,
            "Vell version %s. Usage: vell [-b blocksize=4096] [-t timeout=1800] [-f] "
            "FIFOname\n",
            Version);
    fprintf(stderr, "blocksize: Outblocksize in KB, should normally be the default\n");
    fprintf(stderr,
            "timeout: Seconds to wait while trying to open the FIFO; Range 1-30000\n");
    fprintf(stderr,
            "-f: Ignore a pipe close and resend the data before the pipe close\n");
    fflush(stderr);
}

// A rejected command line: the line (if any), the usage text, status 1.
[[noreturn]] static void usageExit(const std::string &line)
{
    if (!line.empty())
        printError(0, line.c_str());
    printUsage();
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

static void parseBlockSize(const char *arg, int *blockSize)
{
    int r = parseInt(arg, blockSize);

    if (r == 0 || (r == 1 && (*blockSize <= 0 || (*blockSize & 511) != 0)))
        usageExit("Outputblocksize: " + std::to_string(*blockSize) +
                  " is invalid: must  be a positive multiple of 512");
}

static void parseTimeout(const char *arg)
{
    int t = -1;

    if (parseInt(arg, &t) != 1 || t < 1 || t > 30000)
        usageExit("Timeout in seconds for pipe open must be between 1 and 3000, was: " +
                  std::to_string(t));
    Pwait = t;
}

// Reads the options; returns the operand, the FIFO's path.
static const char *parseOptions(int argc, char *argv[], int *blockSize)
{
    int ch;

    // '+': options end at the first operand, whatever POSIXLY_CORRECT says.
    while ((ch = getopt(argc, argv, "+b:t:f")) != -1) {
        switch (ch) {
        case 'f':
            SigPipeP = 1;
            break;
        case 'b':
            parseBlockSize(optarg, blockSize);
            break;
        case 't':
            parseTimeout(optarg);
            break;
        default:
            // getopt has reported it; the run goes on without it.
            break;
        }
    }
    if (argc != optind + 1)
        usageExit("");
    return argv[optind];
}

// Both handlers use only async-signal-safe calls and keep errno intact.
static void Psig(int)
{
    static const char line[] = "Got SIGIPE\n";
    int saved = errno;

    Gsig = Gsig + 1;
    if (write(STDERR_FILENO, line, sizeof line - 1) == -1 && errno == EPIPE) {
        // Standard error is a broken pipe too: its line has raised another
        // SIGPIPE, which would bring us back here for ever.  Ignoring the
        // signal for a moment discards the pending one.
        struct sigaction ign, old;
        memset(&ign, 0, sizeof ign);
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        if (sigaction(SIGPIPE, &ign, &old) == 0)
            (void)sigaction(SIGPIPE, &old, nullptr);
    }
    errno = saved;
}

static void Asig(int)
{
    static const char line[] = "Timeout\n";
    ssize_t n = write(STDERR_FILENO, line, sizeof line - 1);

    (void)n;
    _exit(1);
}

static void installHandler(int sig, void (*handler)(int))
{
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) == -1)
        fatal(1, "Can't install signal handler");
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

// Opening `which` (1 or 2) of the FIFO, ended by the alarm or a failure.
static int openFifo(const char *fifoName, const char *which)
{
    int fd = timedOpen(fifoName, Pwait);

    if (fd == -1)
        fatal(1, std::string("Can't open pipe(") + which + ") " + fifoName);
    return fd;
}

// The exit handler of a replay run: every end but the time-out's removes
// the recording.
static void removeTmpAtExit()
{
    removeTmp();
}

// The replay run: the first opening is fed and recorded; the second opening
// gets the recording from its start, then the rest of standard input.
static int replayRun(const char *fifoName, int pipeFd, int readSize, int blockSize,
                     char *copyBuf, long *byteCount)
{
    const char *dir = getenv("TMPDIR");

    if (dir == nullptr || *dir == '\0')
        dir = P_tmpdir;
    if (atexit(removeTmpAtExit) != 0 || createTmp(dir) == -1)
        fatal(1, "Can't create tmpfile");
    if (cpStreamPipeAndTmp(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf,
                           byteCount) < 0)
        fatal(0, "Error copying stdout to pipe(1) and tmpfile (close expected)");
    printCount("Bytes written to tmpfile: ", *byteCount);
    if (!FirstClosed && awaitFirstClose(fifoName, pipeFd, Pwait) == -1)
        fatal(1, "Can't wait for pipe(1) close");

    *byteCount = 0;
    memset(copyBuf, 0, blockSize);
    pipeFd = openFifo(fifoName, "2");
    FdTmp = open(TmpName, O_RDONLY | O_CLOEXEC);
    if (FdTmp == -1)
        fatal(1, "p(2): Can't open tmpfile");
    if (cpStreamPipe(FdTmp, pipeFd, readSize, blockSize, copyBuf, byteCount) < 0)
        fatal(1, "Error copying tmpfile to pipe(2)");
    printCount("p(2): Bytes written from  tmpfile: ", *byteCount);
    (void)close(FdTmp);
    FdTmp = -1;
    removeTmp();

    *byteCount = 0;
    memset(copyBuf, 0, blockSize);
    if (cpStreamPipe(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf, byteCount) < 0)
        fatal(1, "Error copying input to pipe(2)");
    printCount("p(2): Bytes written from  stdin: ", *byteCount);
    return 0;
}

// The single pass: standard input to the FIFO once.
static int singlePass(int pipeFd, int readSize, int blockSize, char *copyBuf,
                      long *byteCount)
{
    if (cpStreamPipe(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf, byteCount) < 0) {
        printError(0, "Error copying stdout out to pipe(no close expected)");
        printCount("Bytes written: ", *byteCount);
        errorExit(1);
    }
    printCount("Bytes written: ", *byteCount);
    (void)close(pipeFd);
    return 0;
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
    fifoName = parseOptions(argc, argv, &blockSize);
    copyBuf = static_cast<char *>(malloc(blockSize));
    if (copyBuf == nullptr)
        fatal(1, "malloc error");
    installHandler(SIGPIPE, Psig);
    installHandler(SIGALRM, Asig);

    if (stat(fifoName, &st) == 0 && !S_ISFIFO(st.st_mode))
        fatal(0, "Error: Outputfile is not a pipe\n");
    pipeFd = openFifo(fifoName, "1");
    if (SigPipeP)
        status = replayRun(fifoName, pipeFd, readSize, blockSize, copyBuf, &byteCount);
    else
        status = singlePass(pipeFd, readSize, blockSize, copyBuf, &byteCount);
    free(copyBuf);
    return status;
}

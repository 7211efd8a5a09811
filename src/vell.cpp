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
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.hpp"
#include "diagnostics.hpp"

static constexpr const char *Version = "1.13";

static int Pwait = 1800; // seconds to wait for a reader to open the FIFO
static int SigPipeP = 0; // replay after the reader's first close

static int printUsage()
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
    return 0;
}

[[noreturn]] static void usageExit()
{
    printUsage();
    errorExit(1);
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

static void installHandler(int sig, void (*handler)(int))
{
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) == -1) {
        printError(1, "Can't install signal handler");
        errorExit(1);
    }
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

    if (r == 0 || (r == 1 && (*blockSize <= 0 || (*blockSize & 511) != 0))) {
        std::string msg = "Outputblocksize: " + std::to_string(*blockSize) +
                          " is invalid: must  be a positive multiple of 512";
        printError(0, msg.c_str());
        usageExit();
    }
}

static void parseTimeout(const char *arg)
{
    int t = -1;

    if (parseInt(arg, &t) != 1 || t < 1 || t > 30000) {
        std::string msg =
            "Timeout in seconds for pipe open must be between 1 and 3000, was: " +
            std::to_string(t);
        printError(0, msg.c_str());
        usageExit();
    }
    Pwait = t;
}

// Opens the FIFO for writing, waiting at most Pwait seconds for a reader;
// Asig ends the process when none comes.  Returns the descriptor or -1.
static int timedOpen(const char *fifoName)
{
    int fd;
    int saved;

    alarm(Pwait);
    do
        fd = open(fifoName, O_WRONLY);
    while (fd == -1 && errno == EINTR);
    saved = errno;
    alarm(0);
    errno = saved;
    return fd;
}

[[noreturn]] static void openFailed(const char *which, const char *fifoName)
{
    std::string msg = std::string("Can't open pipe(") + which + ") " + fifoName;
    printError(1, msg.c_str());
    errorExit(1);
}

[[noreturn]] static void waitFailed()
{
    printError(1, "Can't wait for pipe(1) close");
    removeTmp();
    errorExit(1);
}

// Holds pipeFd until no reader remains on the FIFO.
static void waitNoReader(int pipeFd)
{
    struct pollfd pfd = {pipeFd, 0, 0};

    for (;;) {
        if (poll(&pfd, 1, -1) == -1) {
            if (errno == EINTR)
                continue;
            waitFailed();
        }
        if (pfd.revents & POLLERR)
            return;
    }
}

// The input has ended while the first reader may still hold the FIFO.  Give
// that reader its end of file at once by closing pipeFd, then wait, under
// the alarm, until it has closed its opening: a second opening made before
// that would join the first reader instead of reaching a fresh one.  The
// reader's close shows as IN_CLOSE_NOWRITE on the FIFO; without a watch, hold
// pipeFd until the FIFO has no reader.
static void awaitFirstClose(const char *fifoName, int pipeFd)
{
    struct pollfd pfd = {pipeFd, 0, 0};
    int watchFd;
    int readerLeft;

    alarm(Pwait);
    watchFd = inotify_init1(IN_CLOEXEC);
    if (watchFd != -1 && inotify_add_watch(watchFd, fifoName, IN_CLOSE_NOWRITE) == -1) {
        (void)close(watchFd);
        watchFd = -1;
    }
    if (watchFd == -1) {
        waitNoReader(pipeFd);
        (void)close(pipeFd);
        alarm(0);
        return;
    }
    // With the watch in place, a reader that is already gone will send no
    // event: ask the pipe whether one remains.
    while (poll(&pfd, 1, 0) == -1)
        if (errno != EINTR)
            waitFailed();
    readerLeft = (pfd.revents & POLLERR) != 0;
    (void)close(pipeFd);
    if (!readerLeft) {
        alignas(struct inotify_event) char
            events[sizeof(struct inotify_event) + NAME_MAX + 1];
        while (read(watchFd, events, sizeof events) == -1)
            if (errno != EINTR)
                waitFailed();
    }
    (void)close(watchFd);
    alarm(0);
}

// Creates the recording in $TMPDIR, or the system's temporary directory,
// new, exclusively and private to its owner.
static int createTmp()
{
    const char *dir = getenv("TMPDIR");

    if (dir == nullptr || *dir == '\0')
        dir = P_tmpdir;
    TmpName = std::string(dir) + "/vellXXXXXX";
    FdTmp = mkstemp(&TmpName[0]);
    return FdTmp;
}

static void printCount(const char *label, long count)
{
    std::string msg = label + std::to_string(count);
    printMsg(msg.c_str());
}

// The replay run: the first opening is fed and recorded; the second opening
// gets the recording from its start, then the rest of standard input.
static int replayRun(const char *fifoName, int pipeFd, int readSize, int blockSize,
                     char *copyBuf, long *byteCount)
{
    if (createTmp() == -1) {
        printError(1, "Can't create tmpfile");
        (void)close(pipeFd);
        errorExit(1);
    }
    if (cpStreamPipeAndTmp(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf,
                           byteCount) < 0) {
        printError(0, "Error copying stdout to pipe(1) and tmpfile (close expected)");
        errorExit(1);
    }
    printCount("Bytes written to tmpfile: ", *byteCount);
    if (!FirstClosed)
        awaitFirstClose(fifoName, pipeFd);

    *byteCount = 0;
    memset(copyBuf, 0, blockSize);
    pipeFd = timedOpen(fifoName);
    if (pipeFd == -1) {
        int saved = errno;
        removeTmp();
        errno = saved;
        openFailed("2", fifoName);
    }
    FdTmp = open(TmpName.c_str(), O_RDONLY);
    if (FdTmp == -1) {
        printError(1, "p(2): Can't open tmpfile");
        (void)close(pipeFd);
        removeTmp();
        errorExit(1);
    }
    if (cpStreamPipe(FdTmp, pipeFd, readSize, blockSize, copyBuf, byteCount) < 0) {
        printError(1, "Error copying tmpfile to pipe(2)");
        (void)close(FdTmp);
        removeTmp();
        errorExit(1);
    }
    printCount("p(2): Bytes written from  tmpfile: ", *byteCount);
    (void)close(FdTmp);
    FdTmp = -1;
    removeTmp();

    *byteCount = 0;
    memset(copyBuf, 0, blockSize);
    if (cpStreamPipe(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf, byteCount) < 0) {
        printError(1, "Error copying input to pipe(2)");
        errorExit(1);
    }
    printCount("p(2): Bytes written from  stdin: ", *byteCount);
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
    int ch;
    struct stat st;

    holdStandardFds();
    // '+': options end at the first operand, whatever POSIXLY_CORRECT says.
    while ((ch = getopt(argc, argv, "+b:t:f")) != -1) {
        switch (ch) {
        case 'f':
            SigPipeP = 1;
            break;
        case 'b':
            parseBlockSize(optarg, &blockSize);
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
        usageExit();
    fifoName = argv[optind];

    copyBuf = static_cast<char *>(malloc(blockSize));
    if (copyBuf == nullptr) {
        printError(1, "malloc error");
        errorExit(1);
    }
    installHandler(SIGPIPE, Psig);
    installHandler(SIGALRM, Asig);

    if (stat(fifoName, &st) == 0 && !S_ISFIFO(st.st_mode)) {
        printError(0, "Error: Outputfile is not a pipe\n");
        errorExit(1);
    }
    pipeFd = timedOpen(fifoName);
    if (pipeFd == -1)
        openFailed("1", fifoName);

    if (SigPipeP) {
        int status =
            replayRun(fifoName, pipeFd, readSize, blockSize, copyBuf, &byteCount);
        free(copyBuf);
        return status;
    }

    if (cpStreamPipe(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf, &byteCount) <
        0) {
        printError(0, "Error copying stdout out to pipe(no close expected)");
        printCount("Bytes written: ", byteCount);
        errorExit(1);
    }
    printCount("Bytes written: ", byteCount);
    (void)close(pipeFd);
    free(copyBuf);
    return 0;
}

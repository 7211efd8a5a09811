#include "consumer.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "copy.hpp"
#include "diagnostics.hpp"
#include "fifo.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"

extern char **environ;

volatile sig_atomic_t ConsumerPid = 0;
volatile sig_atomic_t ConsumerGone = 0;
volatile sig_atomic_t TimedOut = 0;

// The moment a consumer is given to end, the stream still open, before it
// is killed.
static constexpr int GraceMs = 3000;

// The signals vell handles or ignores for itself.
static const int OwnSignals[] = {SIGPIPE, SIGALRM, SIGXFSZ, SIGCHLD};

static int Started = 0;                      // a consumer has been started
static int ConsumerStatus = 125;             // its status, once reaped
static volatile sig_atomic_t Awaiting = 0;   // an opening is awaited
static volatile sig_atomic_t ReleaseFd = -1; // what released the wait
static char AwaitPath[PATH_MAX];             // the FIFO awaited
static int HoldFd = -1, WatchFd = -1;        // prepareOpening's
static int StreamFd = -1;                    // holdStream's

int isCommand(int count, char *const operands[])
{
    for (int i = 1; i < count; i++)
        if (strstr(operands[i], "{}") != nullptr)
            return 1;
    return 0;
}

// arg with every {} replaced by fifo, in memory of its own, or null.
static char *substitute(const char *arg, const char *fifo)
{
    size_t flen = strlen(fifo), n = 0;

    for (const char *p = arg; (p = strstr(p, "{}")) != nullptr; p += 2)
        n++;
    char *out = static_cast<char *>(malloc(strlen(arg) + n * flen + 1));
    char *o = out;
    for (const char *p = arg; out != nullptr && *p != '\0';) {
        if (p[0] == '{' && p[1] == '}') {
            memcpy(o, fifo, flen);
            o += flen;
            p += 2;
        } else {
            *o++ = *p++;
        }
    }
    if (out != nullptr)
        *o = '\0';
    return out;
}

// Reaps the consumer: waits for it, or with WNOHANG only looks.  Returns 1
// once it is reaped (its status in ConsumerStatus), else 0.
// Async-signal-safe.
static int reapConsumer(int options)
{
    int ws;
    pid_t r;

    if (ConsumerPid <= 0)
        return 1;
    do
        r = waitpid(ConsumerPid, &ws, options);
    while (r == -1 && errno == EINTR);
    if (r != ConsumerPid)
        return r == -1; // -1: nothing left to wait for
    ConsumerStatus = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    ConsumerPid = 0;
    return 1;
}

void endConsumerNow(int sig, int passOn)
{
    struct timespec tick = {0, 10000000};

    if (ConsumerPid <= 0)
        return;
    if (passOn)
        (void)kill(ConsumerPid, sig);
    for (int ms = 0; ms < GraceMs; ms += 10) {
        if (reapConsumer(WNOHANG))
            return;
        (void)nanosleep(&tick, nullptr);
    }
    (void)kill(ConsumerPid, SIGKILL);
    (void)reapConsumer(0);
}

// At the exit of a run that failed: a consumer still running is
// terminated before the process lets go of the FIFO, so that it never
// takes a cut stream for a whole one.
static void endAtExit()
{
    if (reapConsumer(WNOHANG))
        return;
    endConsumerNow(SIGTERM, 1);
    printErrorf(0, "Consumer terminated: %s", firstError());
}

void startConsumer(int count, char *const operands[], const char *fifo)
{
    char **argv =
        static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof *argv));
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    sigset_t none, dfl;
    pid_t pid;
    int rc = argv == nullptr || atexit(endAtExit) != 0 ? ENOMEM : 0;

    for (int i = 0; rc == 0 && i < count; i++)
        if ((argv[i] = i == 0 ? strdup(operands[0]) : substitute(operands[i], fifo)) ==
            nullptr)
            rc = ENOMEM;
    // Standard input is the stream's, never the consumer's; the signals
    // vell handles or ignores for itself go back to their defaults, and
    // what vell was started ignoring stays ignored, as env(1) leaves it.
    sigemptyset(&none);
    sigemptyset(&dfl);
    for (int sig : OwnSignals)
        sigaddset(&dfl, sig);
    if (rc == 0 && (rc = posix_spawn_file_actions_init(&fa)) == 0) {
        if ((rc = posix_spawnattr_init(&attr)) == 0) {
            rc = posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null",
                                                  O_RDONLY, 0);
            rc = rc ? rc : posix_spawnattr_setsigmask(&attr, &none);
            rc = rc ? rc : posix_spawnattr_setsigdefault(&attr, &dfl);
            rc = rc ? rc
                    : posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF);
            rc = rc ? rc : posix_spawnp(&pid, argv[0], &fa, &attr, argv, environ);
            (void)posix_spawnattr_destroy(&attr);
        }
        (void)posix_spawn_file_actions_destroy(&fa);
    }
    for (int i = 0; argv != nullptr && i < count; i++)
        free(argv[i]);
    free(argv);
    if (rc != 0) {
        errno = rc;
        printErrorf(1, "Can't run consumer %s", operands[0]);
        errorExit(rc == ENOENT ? 127 : 126);
    }
    Started = 1;
    ConsumerPid = pid;
    FailureStatus = 125;
}

int consumerStarted()
{
    return Started;
}

static void closeHold()
{
    if (HoldFd != -1)
        (void)close(HoldFd);
    if (WatchFd != -1)
        (void)close(WatchFd);
    HoldFd = WatchFd = -1;
}

void prepareOpening(const char *fifo)
{
    closeHold();
    (void)snprintf(AwaitPath, sizeof AwaitPath, "%s", fifo);
    HoldFd = holdForOpening(fifo, &WatchFd);
}

void releaseOpening()
{
    if (!Awaiting)
        return;
    // A reader of its own releases an open that waits for one; with the
    // FIFO held and watched, its opening is the event awaited.
    int fd = open(AwaitPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd != -1 && ReleaseFd == -1)
        ReleaseFd = fd;
    else if (fd != -1)
        (void)close(fd);
}

static int ended()
{
    return ConsumerGone || TimedOut;
}

// Waits for the consumer's opening of fifo.  Returns the write descriptor,
// or -1: with ended() when the consumer ended or the time ran out with no
// opening, else with errno set.
static int awaitOpening(const char *fifo, int seconds)
{
    int fd = -1;

    Awaiting = 1;
    alarm(static_cast<unsigned>(seconds));
    if (HoldFd != -1) {
        while (!ended() && readEvent(WatchFd) == -1 && errno == EINTR)
            continue;
        fd = open(fifo, O_WRONLY | O_CLOEXEC); // the hold is a reader: no wait
    } else {
        while (!ended() && (fd = open(fifo, O_WRONLY | O_CLOEXEC)) == -1 &&
               errno == EINTR)
            continue;
    }
    int saved = errno;
    alarm(0);
    Awaiting = 0;
    if (ReleaseFd != -1)
        (void)close(ReleaseFd);
    ReleaseFd = -1;
    if (ended())
        removeTemp(TempFifo); // no opening can begin from now on
    closeHold();
    // An opening that began before may still have come; only the lack of
    // any reader ends the run.
    if (fd != -1 && ended() && readerGone(fd) == 1) {
        (void)close(fd);
        fd = -1;
    }
    errno = saved;
    return fd;
}

// No opening came: the consumer ended, or the time ran out.
[[noreturn]] static void missed(const char *fifoName, const char *which)
{
    if (TimedOut && AlarmLine[0] != '\0') {
        printErrorf(0, "%.*s", static_cast<int>(strcspn(AlarmLine, "\n")), AlarmLine);
        if (AlarmStatus == 0)
            endWithConsumer(); // the first opening had it all
        errorExit(1);
    }
    if (TimedOut)
        fatal(0, "Timeout");
    if (ConsumerGone) {
        if (strcmp(which, "1") == 0)
            printError(0, "Consumer ended before opening the FIFO");
        endWithConsumer();
    }
    fatal(1, "Can't open pipe(%s) %s", which, fifoName);
}

int openForConsumer(const char *fifoName, const char *which, int seconds,
                    const struct stat *expect, struct stat *id)
{
    if (!Started)
        return openFifo(fifoName, which, seconds, expect, id);
    int fd = awaitOpening(fifoName, seconds);
    if (fd == -1)
        missed(fifoName, which);
    checkFifo(fd, expect, id);
    holdStream(fd);
    return fd;
}

void holdStream(int fd)
{
    if (StreamFd != -1)
        (void)close(StreamFd);
    StreamFd = Started && fd != -1 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
}

void passFailed(long result)
{
    if (Started && result == PassWriteFailed)
        endWithConsumer();
    errorExit(1);
}

void endWithConsumer()
{
    holdStream(-1);
    closeHold();
    (void)reapConsumer(0);
    exit(ConsumerStatus);
}

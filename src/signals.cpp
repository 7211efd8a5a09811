#include "signals.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics.hpp"

volatile sig_atomic_t Gsig = 0;
static volatile sig_atomic_t PsigQuiet = 0; // the broken pipe is not written of
static char AlarmLine[160];
static volatile sig_atomic_t AlarmStatus = 1;
static volatile sig_atomic_t RecordingKept = 0;

static char TempPaths[TempKinds][PATH_MAX];
static volatile sig_atomic_t TempMade[TempKinds]; // it exists

volatile sig_atomic_t ConsumerPid = 0;
volatile sig_atomic_t ConsumerGone = 0;
volatile sig_atomic_t TimedOut = 0;
volatile sig_atomic_t ConsumerStatus = 125;

static volatile sig_atomic_t ServedFd = -1;
volatile sig_atomic_t OpenedTwice = 0;

// The path a handler opens to end a wait, written into the buffer not in
// use and then made current, so that a handler never sees half of one.
static char AwaitPaths[2][PATH_MAX];
static volatile sig_atomic_t AwaitAt = 0;
static volatile sig_atomic_t Awaiting = 0;   // an opening is awaited
static volatile sig_atomic_t ReleaseFd = -1; // what released the wait

static constexpr int GraceMs = 3000; // a consumer's to end before it is killed

// The handlers, and what they call, use only async-signal-safe calls and
// keep errno intact.

int removeTempPath(TempKind kind)
{
    return kind == TempDir ? rmdir(TempPaths[kind]) : unlink(TempPaths[kind]);
}

// Removes the temporaries that exist; the recording too unless it is kept.
static void removeTemporariesNow(int recordingToo)
{
    for (int k = recordingToo ? 0 : 1; k < TempKinds; k++)
        if (TempMade[k])
            (void)removeTempPath(static_cast<TempKind>(k));
}

// A reader of its own releases an open that waits for one; with the FIFO
// held and watched, its opening is the event awaited.
static void releaseOpening()
{
    if (!Awaiting)
        return;
    int fd = open(AwaitPaths[AwaitAt], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd != -1 && ReleaseFd == -1)
        ReleaseFd = fd;
    else if (fd != -1)
        (void)close(fd);
}

void Psig(int)
{
    static const char line[] = "Got SIGIPE\n";
    int saved = errno;

    Gsig = Gsig + 1;
    if (!PsigQuiet && write(STDERR_FILENO, line, sizeof line - 1) == -1 &&
        errno == EPIPE) {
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

// The time-out.  With a consumer, the wait that the alarm bounds ends and
// the run decides.  Otherwise, while -w's wait for the second opening
// runs, its own line and status, and the recording goes; else "Timeout",
// and the recording stays where the second opening was awaited.
void Asig(int)
{
    static const char timeout[] = "Timeout\n";
    int saved = errno;
    int underW = AlarmLine[0] != '\0';

    if (ConsumerPid > 0) {
        TimedOut = 1;
        releaseOpening();
        errno = saved;
        return;
    }
    ssize_t n = underW ? write(STDERR_FILENO, AlarmLine, strlen(AlarmLine))
                       : write(STDERR_FILENO, timeout, sizeof timeout - 1);
    (void)n;
    removeTemporariesNow(underW || !RecordingKept);
    _exit(underW ? AlarmStatus : 1);
}

// The consumer has ended: a wait for its opening ends at once.
void Csig(int)
{
    int saved = errno;

    ConsumerGone = 1;
    releaseOpening();
    errno = saved;
}

// The FIFO at the consumer's path was opened.  While the opening before
// still has its reader, the consumer reads the path twice at once, which
// no stream can serve: the write to the earlier pipe is made to fail
// rather than wait for a reader that waits for the other opening.
void Isig(int)
{
    int saved = errno;
    int fd = ServedFd;
    struct pollfd pfd = {fd, 0, 0};

    if (fd >= 0 && poll(&pfd, 1, 0) == 0) {
        OpenedTwice = 1;
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1)
            (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    errno = saved;
}

// SIGINT, SIGTERM and SIGHUP: the temporary files go; a consumer gets the
// signal too, unless the terminal sent it to the whole process group and
// so to the consumer already, and is reaped; then the signal ends the
// process as it would have, once the handler returns.
void Tsig(int sig, siginfo_t *info, void *)
{
    int saved = errno;

    removeTemporariesNow(1);
    endConsumerNow(sig, info == nullptr || info->si_code != SI_KERNEL);
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
    errno = saved;
}

void quietPipeSignal(int quiet)
{
    PsigQuiet = quiet;
}

void awaitSecondOpening(int awaiting, const char *line, int status)
{
    RecordingKept = awaiting;
    (void)snprintf(AlarmLine, sizeof AlarmLine, "%s", awaiting ? line : "");
    AlarmStatus = status;
}

char *tempName(TempKind kind) noexcept
{
    return TempPaths[kind];
}

int tempExists(TempKind kind)
{
    return TempMade[kind];
}

int noteTemp(TempKind kind, int made)
{
    TempMade[kind] = made;
    return made;
}

void setConsumer(pid_t pid)
{
    ConsumerPid = pid;
}

int reapConsumer(int options)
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

void serveFd(int fd)
{
    ServedFd = fd;
}

void noteOpenedTwice()
{
    OpenedTwice = 1;
}

void setAwaitPath(const char *path)
{
    int next = !AwaitAt;

    (void)snprintf(AwaitPaths[next], sizeof AwaitPaths[next], "%s", path);
    AwaitAt = next;
}

void waitingForOpening(int waiting)
{
    Awaiting = waiting;
    if (waiting || ReleaseFd == -1)
        return;
    (void)close(ReleaseFd);
    ReleaseFd = -1;
}

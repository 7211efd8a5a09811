#include "signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "consumer.hpp"
#include "diagnostics.hpp"
#include "private.hpp"
#include "temps.hpp"

volatile sig_atomic_t Gsig = 0;
volatile sig_atomic_t PsigQuiet = 0;
volatile sig_atomic_t ServedFd = -1;
volatile sig_atomic_t OpenedTwice = 0;
char AlarmLine[160];
volatile sig_atomic_t AlarmStatus = 1;
volatile sig_atomic_t RecordingKept = 0;

// The signals that end a replay run, whose handler removes its files.
static const int EndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handlers use only async-signal-safe calls and keep errno intact.
static void Psig(int)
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
static void Asig(int)
{
    static const char timeout[] = "Timeout\n";
    int underW = AlarmLine[0] != '\0';

    if (ConsumerPid > 0) {
        TimedOut = 1;
        releaseOpening();
        return;
    }
    ssize_t n = underW ? write(STDERR_FILENO, AlarmLine, strlen(AlarmLine))
                       : write(STDERR_FILENO, timeout, sizeof timeout - 1);
    (void)n;
    removeTemporariesNow(underW || !RecordingKept);
    _exit(underW ? AlarmStatus : 1);
}

// The consumer has ended: a wait for its opening ends at once.
static void Csig(int)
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
static void Isig(int)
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
// process as it would have.
static void Tsig(int sig, siginfo_t *info, void *)
{
    removeTemporariesNow(1);
    endConsumerNow(sig, info == nullptr || info->si_code != SI_KERNEL);
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
}

static void installAction(int sig, struct sigaction *sa)
{
    sigemptyset(&sa->sa_mask);
    if (sigaction(sig, sa, nullptr) == -1)
        fatal(1, "Can't install signal handler");
}

static void installHandler(int sig, void (*handler)(int))
{
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    installAction(sig, &sa);
}

// The broken pipe and the alarm must reach their handlers whatever mask
// vell inherits; a file-size limit must fail a write, not end the process.
void installHandlers()
{
    sigset_t set;

    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGALRM);
    if (sigprocmask(SIG_UNBLOCK, &set, nullptr) == -1)
        fatal(1, "Can't install signal handler");
    installHandler(SIGPIPE, Psig);
    installHandler(SIGALRM, Asig);
    installHandler(SIGXFSZ, SIG_IGN);
}

// The replay run and the command form have files to remove when a signal
// ends them; a signal that vell was started ignoring stays ignored.
void installEndHandlers()
{
    for (int sig : EndSignals) {
        struct sigaction old, sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = Tsig;
        sa.sa_flags = SA_SIGINFO;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            installAction(sig, &sa);
    }
}

void installConsumerHandler()
{
    struct sigaction sa;
    sigset_t set;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = Csig;
    sa.sa_flags = SA_NOCLDSTOP;
    installAction(SIGCHLD, &sa);
    installHandler(SIGIO, Isig);
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGIO);
    if (sigprocmask(SIG_UNBLOCK, &set, nullptr) == -1)
        fatal(1, "Can't install signal handler");
}

void holdEndSignals(sigset_t *old)
{
    sigset_t set;

    sigemptyset(&set);
    for (int sig : EndSignals)
        sigaddset(&set, sig);
    (void)sigprocmask(SIG_BLOCK, &set, old);
}

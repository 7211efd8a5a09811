#include "signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "diagnostics.hpp"
#include "temps.hpp"

volatile sig_atomic_t Gsig = 0;
char AlarmLine[160];
volatile sig_atomic_t AlarmStatus = 1;

// The signals that end a replay run, whose handler removes its files.
static const int EndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handlers use only async-signal-safe calls and keep errno intact.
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

// The time-out.  While -w's wait for the second opening runs, its own line
// and status, and the recording goes; otherwise "Timeout", and the
// recording stays.
static void Asig(int)
{
    static const char timeout[] = "Timeout\n";
    int underW = AlarmLine[0] != '\0';
    ssize_t n = underW ? write(STDERR_FILENO, AlarmLine, strlen(AlarmLine))
                       : write(STDERR_FILENO, timeout, sizeof timeout - 1);

    (void)n;
    removeTemporariesNow(underW);
    _exit(underW ? AlarmStatus : 1);
}

// SIGINT, SIGTERM and SIGHUP during a replay run: the temporary files go,
// then the signal ends the process as it would have.
static void Tsig(int sig)
{
    removeTemporariesNow(1);
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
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

// The replay run has files to remove when a signal ends it; a signal that
// vell was started ignoring stays ignored.
void installEndHandlers()
{
    for (int sig : EndSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            installHandler(sig, Tsig);
    }
}

void holdEndSignals(sigset_t *old)
{
    sigset_t set;

    sigemptyset(&set);
    for (int sig : EndSignals)
        sigaddset(&set, sig);
    (void)sigprocmask(SIG_BLOCK, &set, old);
}

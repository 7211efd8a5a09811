#include "signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "counts.hpp"
#include "diagnostics.hpp"

// What the handlers record.
static volatile sig_atomic_t BrokenPipes = 0;
static volatile sig_atomic_t EndSignal = 0;
static volatile sig_atomic_t EndFromKernel = 0;
static volatile sig_atomic_t CountsWanted = 0;
static volatile sig_atomic_t OwnPid = 0; // set before any handler can run
static volatile sig_atomic_t ChildEnded = 0;

// A pair of sockets, one end of which every wait also waits on, and to
// the other of which a handler that must end a wait sends a byte: a
// signal that comes after the run's check and before the wait still ends
// it, with no change of the mask around each wait.  A send never raises
// SIGPIPE, as a write to a pipe may.  -1 in the keeper, where no handler
// of vell's runs.
static int Wake[2] = {-1, -1};

// The pipe whose writes wait in the kernel, or -1, and whether a handler
// has made them non-blocking since the run last made them wait.
static volatile sig_atomic_t WaitingOut = -1;
static volatile sig_atomic_t OutFreed = 0;

// fcntl alone: a handler calls it too.
static int setNonBlocking(int fd, int on)
{
    int flags = fcntl(fd, F_GETFL);

    if (flags == -1)
        return -1;
    return fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

static void wakeTheWait()
{
    int err = errno;

    if (Wake[1] != -1) {
        ssize_t n = send(Wake[1], "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)n; // a full buffer wakes the wait already
    }
    // A write under way ends with EINTR, as no handler restarts it; one
    // about to start finds the pipe non-blocking.
    int fd = WaitingOut;
    if (fd >= 0 && setNonBlocking(fd, 1) != -1)
        OutFreed = 1;
    errno = err;
}

int writesWaitIn(int fd)
{
    if (setNonBlocking(fd, 0) == -1)
        return -1;
    OutFreed = 0;
    WaitingOut = fd;
    return 0;
}

void writesWaitAgain()
{
    int fd = WaitingOut;

    // A handler that comes during the change has recorded its signal,
    // which the check after this sees; so the change may undo its own.
    if (fd >= 0 && OutFreed) {
        OutFreed = 0;
        if (setNonBlocking(fd, 0) == -1)
            WaitingOut = -1; // then non-blocking as a handler left it
    }
}

void writesWaitNoMore(int fd)
{
    if (fd < 0 || WaitingOut != fd)
        return;
    WaitingOut = -1;
    (void)setNonBlocking(fd, 1); // its last use may find it either way
}

// What the run does when a child of vell's has ended, or null, and what
// it is given to do it with.
static void (*OnChildEnd)(void *) = nullptr;
static void *ChildEndArg = nullptr;

// The run's counts, for the line that SIGUSR1 asks for in any wait.
static const Counts *Told = nullptr;

// What vell was started ignoring, among the signals that vell or its
// keeper give a disposition of their own (Changed); read after the start
// only.  Every other signal a child inherits as vell was given it.
static sigset_t StartIgnored;
static sigset_t Changed;

// A write met a pipe with no reader: the write fails, and the copier
// says so after it.
static void countBrokenPipe(int, siginfo_t *, void *)
{
    BrokenPipes = BrokenPipes + 1;
}

// The first of the signals that end the run wins; each is passed on to
// the consumer by the run.
static void noteEnd(int sig, siginfo_t *info, void *)
{
    if (EndSignal == 0) {
        EndSignal = sig;
        EndFromKernel = info != nullptr && info->si_code == SI_KERNEL;
    }
    wakeTheWait();
}

// vell's own write past a file-size limit sends SIGXFSZ to vell, and the
// write fails, which the recording handles; one sent by another process
// ends the run.
static void noteFileSize(int sig, siginfo_t *info, void *ctx)
{
    if (info != nullptr && info->si_code == SI_USER && info->si_pid == OwnPid)
        return;
    noteEnd(sig, info, ctx);
}

static void noteCountsWanted(int, siginfo_t *, void *)
{
    CountsWanted = 1;
    wakeTheWait();
}

static void noteChildEnd(int, siginfo_t *, void *)
{
    ChildEnded = 1;
    wakeTheWait();
}

using Handler = void (*)(int, siginfo_t *, void *);

// Every signal vell handles, and what it does with it.  The faults of the
// program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS) keep their defaults, and so do those that stop and continue it
// and those ignored by default.  A signal from the end of the table on
// that vell was started ignoring stays ignored.
static const struct {
    int sig;
    int ownUse; // handled even if vell was started ignoring it
    Handler handler;
} Actions[] = {
    {SIGPIPE, 1, countBrokenPipe},  // counted; the write that met no reader fails
    {SIGXFSZ, 1, noteFileSize},     // vell's own write fails; one sent ends the run
    {SIGUSR1, 0, noteCountsWanted}, // one line of counts, and the run goes on
#ifdef SIGINFO
    {SIGINFO, 0, noteCountsWanted},
#endif
    {SIGINT, 0, noteEnd},  // these end the run: the consumer ended first,
    {SIGTERM, 0, noteEnd}, // the temporaries removed, then vell ended by
    {SIGHUP, 0, noteEnd},  // the signal itself
    {SIGQUIT, 0, noteEnd},          {SIGUSR2, 0, noteEnd},
    {SIGALRM, 0, noteEnd}, // vell sets no alarm: one that comes was sent
    {SIGXCPU, 0, noteEnd},          {SIGVTALRM, 0, noteEnd},
    {SIGPROF, 0, noteEnd},
#ifdef SIGPOLL
    {SIGPOLL, 0, noteEnd},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, 0, noteEnd},
#endif
#ifdef SIGPWR
    {SIGPWR, 0, noteEnd},
#endif
#ifdef SIGEMT
    {SIGEMT, 0, noteEnd},
#endif
#ifdef SIGLOST
    {SIGLOST, 0, noteEnd},
#endif
};

[[noreturn]] static void cannotInstall()
{
    fatal(1, "Can't install signal handler");
}

// Installs handler for sig, and notes what sig was; one that vell was
// started ignoring, and that is not for vell's own use, stays ignored.
static void install(int sig, Handler handler, int ownUse)
{
    struct sigaction sa, old;

    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    // No SA_RESTART: a wait that a signal interrupts ends, and the run looks.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, &old) == -1)
        cannotInstall();
    sigaddset(&Changed, sig);
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_IGN)
        return;
    sigaddset(&StartIgnored, sig);
    if (!ownUse && sigaction(sig, &old, nullptr) == -1)
        cannotInstall();
}

void installSignals()
{
    struct sigaction old;
    sigset_t all, mask;

    OwnPid = getpid();
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, Wake) == -1)
        cannotInstall();
    sigemptyset(&StartIgnored);
    sigemptyset(&Changed);
    // Held back while the handlers go in: one that came to a signal vell
    // was started ignoring, in the moment before it is ignored again, is
    // discarded then.
    sigfillset(&all);
    if (sigprocmask(SIG_BLOCK, &all, &mask) == -1)
        cannotInstall();
    // SIGCHLD is vell's and the keeper's later: a child gets it back.
    if (sigaction(SIGCHLD, nullptr, &old) == -1)
        cannotInstall();
    sigaddset(&Changed, SIGCHLD);
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
        sigaddset(&StartIgnored, SIGCHLD);
    for (const auto &a : Actions) {
        install(a.sig, a.handler, a.ownUse);
        sigdelset(&mask, a.sig);
    }
    // The real-time signals end a process by default: they end the run.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) {
        install(sig, noteEnd, 0);
        sigdelset(&mask, sig);
    }
    // Every handled signal let in, whatever mask vell inherits; the rest
    // of that mask as it was.
    if (sigprocmask(SIG_SETMASK, &mask, nullptr) == -1)
        cannotInstall();
}

int brokenPipes()
{
    return BrokenPipes;
}

int endSignalFromTerminal()
{
    int sig = EndSignal;

    return EndFromKernel && (sig == SIGINT || sig == SIGQUIT || sig == SIGHUP);
}

int countsWanted()
{
    int wanted = CountsWanted;

    CountsWanted = 0;
    return wanted;
}

void actOnSignals()
{
    if (ChildEnded && OnChildEnd != nullptr) {
        ChildEnded = 0;
        OnChildEnd(ChildEndArg);
    }
    if (countsWanted() && Told != nullptr)
        tellCounts(Told);
    if (EndSignal != 0 && endingSignal() == 0)
        endBySignal(EndSignal);
}

int64_t nowUs()
{
    struct timespec ts;

    if (clock_gettime(CLOCK_MONOTONIC, &ts) == -1)
        fatal(1, "Can't read the clock");
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t secondsFromNow(int seconds)
{
    return nowUs() + static_cast<int64_t>(seconds) * 1000000;
}

int awaitReady(struct pollfd *fds, int n, int64_t deadline)
{
    struct pollfd all[MaxAwaited + 1];

    if (n < 0 || n > MaxAwaited) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < n; i++) {
        all[i] = fds[i];
        fds[i].revents = 0;
    }
    all[n] = {Wake[0], POLLIN, 0};
    if (EndSignal != 0 || CountsWanted || (ChildEnded && OnChildEnd != nullptr)) {
        actOnSignals();
        return Woken;
    }
    int64_t left = deadline < 0 ? -1 : deadline - nowUs();
    if (deadline >= 0 && left <= 0)
        return 0;
    struct timespec ts = {static_cast<time_t>(left / 1000000),
                          static_cast<long>(left % 1000000) * 1000};
    int r = ppoll(all, static_cast<nfds_t>(n) + 1, deadline < 0 ? nullptr : &ts, nullptr);
    if (r > 0 && all[n].revents != 0) {
        // What woke it is read out; what the handlers recorded is acted
        // on below.
        char bytes[64];
        while (read(Wake[0], bytes, sizeof bytes) > 0)
            continue;
        r = Woken;
    }
    for (int i = 0; i < n; i++)
        fds[i].revents = all[i].revents;
    if (r == Woken || (r == -1 && errno == EINTR)) {
        actOnSignals();
        return Woken;
    }
    return r;
}

void countsToTell(const Counts *c)
{
    Told = c;
}

void watchChildEnds(void (*onEnd)(void *), void *arg)
{
    struct sigaction sa;

    OnChildEnd = onEnd;
    ChildEndArg = arg;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = noteChildEnd;
    sa.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) == -1)
        cannotInstall();
}

// The keeper's: a child's end only interrupts the wait, which SIGCHLD at
// its default would not; the keeper reaps after every wait.
static void interruptWait(int)
{
}

int catchChildEnds(sigset_t *normal)
{
    struct sigaction sa;
    sigset_t chld;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = interruptWait;
    sa.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (sigaction(SIGCHLD, &sa, nullptr) == -1 ||
        sigprocmask(SIG_BLOCK, &chld, normal) == -1)
        return -1;
    sigdelset(normal, SIGCHLD);
    return 0;
}

void restoreChildSignals()
{
    struct sigaction sa;
    sigset_t none;

    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        if (!sigismember(&Changed, sig))
            continue;
        sa.sa_handler = sigismember(&StartIgnored, sig) ? SIG_IGN : SIG_DFL;
        (void)sigaction(sig, &sa, nullptr);
    }
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

void ignoreEndSignals()
{
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    for (const auto &a : Actions)
        (void)sigaction(a.sig, &sa, nullptr);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        (void)sigaction(sig, &sa, nullptr);
    // No handler of vell's runs here any more: the keeper has no wait of
    // vell's to wake.
    for (int &fd : Wake) {
        (void)close(fd);
        fd = -1;
    }
}

void dieBy(int sig)
{
    struct sigaction sa;
    sigset_t only;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(sig, &sa, nullptr);
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(sig);
    // A signal whose default is not to end the process, or one held off
    // by the system: end as if it had.
    _exit(128 + sig);
}

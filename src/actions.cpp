#include "actions.hpp"

#include <cerrno>
#include <cstring>

#include "diagnostics.hpp"
#include "signals.hpp"

// Every signal vell handles or ignores for itself, and its handler: three
// in every run, two for a consumer, and from FirstEnd on those that end a
// run, whose handler (Tsig) removes its files.
static const struct {
    int sig;
    void (*handler)(int);
} Actions[] = {{SIGPIPE, Psig}, {SIGALRM, Asig},   {SIGXFSZ, SIG_IGN}, {SIGCHLD, Csig},
               {SIGIO, Isig},   {SIGINT, nullptr}, {SIGTERM, nullptr}, {SIGHUP, nullptr}};
static constexpr int FirstEnd = 5;
static constexpr int Count = sizeof Actions / sizeof Actions[0];
static volatile sig_atomic_t Changed[Count]; // vell has set its action

static void install(int i)
{
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    if (Actions[i].handler == nullptr) {
        sa.sa_sigaction = Tsig;
        sa.sa_flags = SA_SIGINFO;
    } else {
        sa.sa_handler = Actions[i].handler;
        sa.sa_flags = Actions[i].sig == SIGCHLD ? SA_NOCLDSTOP : 0;
    }
    sigemptyset(&sa.sa_mask);
    if (sigaction(Actions[i].sig, &sa, nullptr) == -1)
        fatal(1, "Can't install signal handler");
    Changed[i] = 1;
}

// The signals of Actions[from] up to Actions[to] in *set.
static void collect(sigset_t *set, int from, int to)
{
    sigemptyset(set);
    for (int i = from; i < to; i++)
        sigaddset(set, Actions[i].sig);
}

// Installs Actions[from] up to Actions[to] and unblocks them.
static void installUnblocked(int from, int to)
{
    sigset_t set;

    for (int i = from; i < to; i++)
        install(i);
    collect(&set, from, to);
    if (sigprocmask(SIG_UNBLOCK, &set, nullptr) == -1)
        fatal(1, "Can't install signal handler");
}

void installHandlers()
{
    installUnblocked(0, 3);
}

void installEndHandlers()
{
    for (int i = FirstEnd; i < Count; i++) {
        struct sigaction old;
        if (sigaction(Actions[i].sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            install(i);
    }
}

void installConsumerHandler()
{
    installUnblocked(3, FirstEnd);
}

void restoreSignals()
{
    struct sigaction dfl;

    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int i = 0; i < Count; i++)
        if (Changed[i])
            (void)sigaction(Actions[i].sig, &dfl, nullptr);
}

void holdEndSignals(sigset_t *old)
{
    sigset_t set;

    collect(&set, FirstEnd, Count);
    (void)sigprocmask(SIG_BLOCK, &set, old);
}

void releaseEndSignals(const sigset_t *old)
{
    int err = errno;

    (void)sigprocmask(SIG_SETMASK, old, nullptr);
    errno = err;
}

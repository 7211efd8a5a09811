// vell: feed standard input into a named pipe in whole blocks, optionally
// replaying everything to a reader that closes once and opens again, or
// run a consumer on a private FIFO and serve its every opening.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "consumer.hpp"
#include "diagnostics.hpp"
#include "options.hpp"
#include "serve.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"
#include "usage.hpp"

// The end of every run, whatever ends it: an exit of its own, a failure,
// or a signal.  A consumer that still runs is ended first (by the signal
// passed on, or, for a failure, SIGTERM, and SIGKILL after a grace), and
// the failure's cause is told; then the temporary files go; then the
// keeper lets go of the write ends and ends.  A signal then ends vell, by
// the last exit handler (see installSignals).
static Options Opts;

static void endOfRun()
{
    int sig = endingSignal();
    int ended = endConsumer(sig ? sig : SIGTERM, sig ? endSignalFromTerminal() : 0);

    if (sig == 0 && failing() && Opts.form == CommandForm && cause()[0] != '\0')
        say("%s%s", cause(), ended == 1 ? "; the consumer was terminated" : "");
    removeTemporaries();
    keeperDone();
}

int main(int argc, char *argv[])
{
    // The command line; then the signals, and the end of the run.
    holdStandardFds();
    readCommandLine(argc, argv, &Opts);
    settleReadSize(&Opts);
    installSignals();
    if (Opts.form == CommandForm)
        setFailureStatus(125); // from here on, a failure is vell's own
    if (atexit(endOfRun) != 0)
        fatal(1, "Can't install the end of the run");
    (void)growPipe(STDIN_FILENO, Opts.readSize);

    // The FIFO, given or private with its consumer, every opening served,
    // and the status: the FIFO form's, or the consumer's.
    return serve(&Opts);
}

// vell: feed standard input into a named pipe in whole blocks, optionally
// replaying everything to a reader that closes once and opens again, or
// run a consumer on a private FIFO and serve its every opening.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "commandform.hpp"
#include "diagnostics.hpp"
#include "fifoform.hpp"
#include "run.hpp"
#include "serving.hpp"
#include "signals.hpp"
#include "spill.hpp"
#include "temps.hpp"
#include "usage.hpp"

// The run: a failure ends it from wherever it is met, through the exit
// path below, which must reach it.
static Run TheRun;

// The end of every run, whatever ends it: an exit of its own, a failure,
// or a signal, in this order.  A consumer that still runs is ended first
// (by the signal passed on, or, for a failure, SIGTERM, and SIGKILL after
// a grace), and the failure's cause is told; then the temporary files go;
// then the keeper lets go of the write ends and ends; last, a signal that
// ends the run ends vell.
static void endOfRun()
{
    Run *r = &TheRun;
    int sig = endingSignal();
    int ended =
        endConsumer(&r->keeper, sig ? sig : SIGTERM, sig ? endSignalFromTerminal() : 0);

    if (sig == 0 && failing() && r->o.form == CommandForm && cause()[0] != '\0')
        say("%s%s", cause(), ended == 1 ? "; the consumer was terminated" : "");
    removeTemporaries();
    keeperDone(&r->keeper);
    if (sig != 0)
        dieBy(sig);
}

int main(int argc, char *argv[])
{
    Run *r = &TheRun;

    // The command line, and the end of the run; then the signals.
    reportTo(&r->report);
    holdStandardFds();
    readCommandLine(argc, argv, &r->o);
    settleReadSize(&r->o);
    if (r->o.form == CommandForm)
        setFailureStatus(125); // from here on, a failure is vell's own
    if (atexit(endOfRun) != 0)
        fatal(1, "Can't install the end of the run");
    installSignals();
    countsToTell(&r->counts);
    growInputPipe(&r->o);

    // The FIFO, given or private with its consumer, every opening served,
    // or with -s the input spilled whole for the consumer; and the status:
    // the FIFO form's, or the consumer's.
    if (r->o.form == FifoForm)
        return fifoForm(r);
    return r->o.spill ? spillForm(r) : commandForm(r);
}

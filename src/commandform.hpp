// The command form: vell [options] -- command ... {} ...  The keeper runs
// the consumer on a private FIFO; every opening of it reaches a FIFO of
// its own, and is served from byte 0 (the recording sent again, then the
// rest of the input, recorded while the recording lasts), until the
// consumer ends; vell ends with its status.
#ifndef VELL_COMMANDFORM_HPP
#define VELL_COMMANDFORM_HPP

#include "run.hpp"

// Runs the command form from the keeper's start to the consumer's end.
// Returns the consumer's status; a failure of vell's own ends the run
// where it is met, with 125.
int commandForm(Run *r);

#endif

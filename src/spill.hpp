// The command form with -s: vell [options] -s -- command ... {} ...  The
// whole input is spilled into a regular file of the keeper's private
// directory, made read-only, and only then is the consumer run on it: for
// a consumer that seeks (unzip, sqlite3), which no FIFO serves.  The
// keeper's guarantees are the command form's: the consumer's status, the
// signals passed on, and the file removed at the end whatever ends the
// run, SIGKILL of vell included.
#ifndef VELL_SPILL_HPP
#define VELL_SPILL_HPP

#include "run.hpp"

// Runs it from the keeper's start to the consumer's end.  Returns the
// consumer's status; a failure of vell's own, a TMPDIR without room among
// them, ends the run where it is met, with 125, before the consumer runs.
int spillForm(Run *r);

#endif

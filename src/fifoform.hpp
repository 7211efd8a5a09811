// The FIFO form: vell [options] FIFO.  Standard input goes to the FIFO
// given, in one pass to its one opening; with -f, recorded while the first
// opening reads, and sent again from byte 0 to a second opening, which a
// twin of the FIFO takes the name for, then the rest of the input.  Its
// fixed texts and status 0 or 1.
#ifndef VELL_FIFOFORM_HPP
#define VELL_FIFOFORM_HPP

#include "run.hpp"

// Runs the FIFO form from the check of the operand to its end.  Returns
// the exit status; a failure ends the run where it is met.
int fifoForm(Run *r);

#endif

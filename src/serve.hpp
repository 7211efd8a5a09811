// The serving of a run, one loop for both forms: every opening is fed from
// byte 0 (the recording sent again, then the rest of the input, recorded
// while the recording lasts), and the FIFO that the next opening reaches
// takes the name the moment the one before arrives.  The FIFO form serves
// one opening, or with -f two, the second getting the rest of the input
// unrecorded, with its fixed texts and status 0 or 1; the command form
// serves as many as the consumer makes and ends with its status.
#ifndef VELL_SERVE_HPP
#define VELL_SERVE_HPP

#include "options.hpp"

// Runs the form o names, from before its first opening to its end.
// Returns the exit status; a failure ends the run where it is met.
int serve(const Options *o);

#endif

// The command form's private FIFO: a directory of mode 0700 in TMPDIR
// whose one name the consumer is given, a FIFO of its own for each
// opening, and the wait for the consumer's next opening.
#ifndef VELL_PRIVATE_HPP
#define VELL_PRIVATE_HPP

#include <sys/stat.h>

// Makes the directory and its FIFO, held and watched for the first
// opening.  Returns the FIFO's path, or null with errno set.
const char *makePrivateFifo();

// Waits for the consumer's opening `which` of the private FIFO, at most
// seconds (0: until the consumer ends).  Returns the write descriptor;
// a new FIFO, held and watched, has then taken the name already, so that
// the next opening can never meet the pipe being written.
// When the consumer ends or the time runs out first: for the first
// opening, ends the run as that calls for; for a later one, returns -1.
int awaitPrivateOpening(int which, int seconds);

// Whether the FIFO at the name has been opened since it took the name.
int nextOpened();

// vell can serve no further opening: the name goes, so that a consumer
// that opens it again fails at once in its own words.  Returns 1 when an
// opening had begun on the FIFO held for it (which then nothing serves),
// else 0.
int stopServing();

// After stopServing: waits for the consumer's end.  Returns 1 when an
// opening of the FIFO held came first, else 0 (the consumer has ended).
int awaitEndOrOpening();

// Lets go of the FIFO held for the next opening.
void releaseHold();

#endif

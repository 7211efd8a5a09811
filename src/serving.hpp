// What both forms' drivers do with an opening, over the run: the passes
// built by name, the recording sent again, the lines of a step that
// failed, and a verdict that fails it.  Nothing here asks which form it
// serves: the driver names the step and what the pass serves.
#ifndef VELL_SERVING_HPP
#define VELL_SERVING_HPP

#include <cstddef>
#include <cstdint>

#include "blocks.hpp"
#include "run.hpp"

// The step a pass's failure names.
enum Step {
    SingleStep, // the only pass of a run that records nothing
    FirstStep,  // a recorded pass
    ReplayStep, // the recording sent again, where no close is served
    RestStep,   // the rest of the input, unrecorded, after a replay
};

// A pass failed, its cause written: the line of its step (with the
// system text of the failure where the step has one), and the run ends.
// With early, the reader closed before the end, and may open again.
[[noreturn]] void stepFailed(int opening, Step s, int64_t sent, int early);

// A pipe's story told a cut or a share: the step fails.
void failOnVerdict(int opening, Verdict v, Step s, int64_t sent);

// The consumer opened the FIFO for the next opening and stopped reading
// this one: the line and the cause (errno EPIPE).
void reportReopening(int opening);

// A pass ended otherwise than with the input or a served close.
[[noreturn]] void passFailed(const Run *r, PassEnd e, Step s, int64_t sent);

// The pass of standard input to the pipe being fed, every block appended
// to rec first (null: none); closeServed as Feed has it.
Feed inputPass(Run *r, Recording *rec, int closeServed);

// The pipe of the spare FIFO named for the next opening, or null.
Pipe *nextPipe(const Run *r);

// The path that reaches that FIFO where nothing watches it, so that its
// opening is looked for there; else null.
const char *unwatchedNextPath(const Run *r);

// A count line of opening n: format has %d and then %lld.
void tellCount(const char *format, int opening, int64_t count);

// Sends the opening being fed the recording from its start, as step s.
// Returns 1 when its reader closed during it, a close that closeServed
// serves (its line written, its verdict judged), else 0 with the
// recording sent and its line written.
int replay(Run *r, Step s, int closeServed);

// Why no further opening can be served, once the recording stopped, into
// why.
const char *recordingGone(const Recording *rec, char *why, size_t size);

// What the recording may hold, as -m says, or its default.
int64_t recordingLimit(const Options *o);

// The passes' buffer, for a block and for a read, on a page.
char *allocBuffer(const Options *o);

// Grows standard input, where it is a smaller pipe, to hold a read, up to
// InputPipeMost.
void growInputPipe(const Options *o);

#endif

// What both forms' drivers do with an opening, over the run: the passes
// built by name, the recording sent again, the lines of a step that
// failed, and a verdict that fails it.  Nothing here asks which form it
// serves, nor sees the run: the driver hands over the opening, what the
// passes are made of, and how a close is served, and names the step.
#ifndef VELL_SERVING_HPP
#define VELL_SERVING_HPP

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "blocks.hpp"
#include "counts.hpp"
#include "options.hpp"
#include "recording.hpp"
#include "spare.hpp"
#include "story.hpp"

// The step a pass's failure names.
enum Step {
    InputOnce,     // the input to the one opening, nothing recorded, no close expected
    InputRecorded, // the input to an opening and to the recording, a close expected
    RecordingSent, // the recording sent again to a later opening
    InputRest,     // the rest of the input, unrecorded, after the recording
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

// A pass ended otherwise than with the input or a served close; rec is
// the run's recording, whose stop a cut-off pass tells.
[[noreturn]] void passFailed(int opening, const Recording *rec, PassEnd e, Step s,
                             int64_t sent);

// The opening being fed, as the driver hands it over: its pipe, the watch
// that tells of it and of the next opening, and how its close is served.
struct Opening {
    int number = 0;             // 1 the first
    Pipe *pipe = nullptr;       // the pipe being fed
    Watcher *watcher = nullptr; // the run's one watch
    Pipe *next = nullptr; // the pipe of the FIFO named for the next opening, or null
    const char *nextPath = nullptr; // where that opening is looked for when
                                    // nothing watches it, or null
    // How a close is served: the consumer's processes, whose openings
    // are counted at it (0: none known), and whether the FIFO keeps its
    // name, no twin taking it.
    pid_t root = 0;
    int nameStays = 0;
};

// The opening fed through pipe, with the spare FIFO (or null) named for
// the next one at path; the rest as the driver serves a close.
Opening openingOf(int number, Pipe *pipe, Watcher *w, Spare *next, const char *path);

// What every pass of the run is made of.
struct PassKit {
    const Options *o = nullptr; // the sizes
    char *buf = nullptr;        // allocBuffer's
    Counts *counts = nullptr;   // the run's counts, kept as the passes go
};

// The pass of standard input to the opening, every block appended to rec
// first (null: none); closeServed as Feed has it.  The pass refers to op
// while it runs.
Feed inputPass(Opening *op, const PassKit *k, Recording *rec, int closeServed);

// A count line of opening n: format has %d and then %lld.
void tellCount(const char *format, int opening, int64_t count);

// Sends the opening the recording rec from its start, as step s.
// Returns 1 when its reader closed during it, a close that closeServed
// serves (its line written, its verdict judged), else 0 with the
// recording sent and its line written.
int replay(Opening *op, const PassKit *k, Recording *rec, Step s, int closeServed);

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

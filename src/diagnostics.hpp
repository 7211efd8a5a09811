// Every line vell writes goes to standard error through these functions.
// The FIFO form writes its trail of lines (the counts, the notices, each
// failure and the step it failed); the command form writes that trail only
// with -v, and otherwise, when it fails, one line of its own, named, that
// says what failed and what became of the consumer.
#ifndef VELL_DIAGNOSTICS_HPP
#define VELL_DIAGNOSTICS_HPP

#define VELL_PRINTF(f, a) __attribute__((format(printf, f, a)))

// How the run speaks, and how it ends: a failure met at any depth writes
// its line and ends the run through here.
struct Report {
    int named = 0;            // vell's own lines begin with its name
    int trailHidden = 0;      // the trail is not written
    char cause[512] = "";     // why the run fails, once known
    char firstLine[512] = ""; // the first line of the trail, the cause where none is
    int failureStatus = 1;    // the status a failure ends with
    int endingBy = 0;         // the signal that ends the run
    int failing = 0;          // the run ends by a failure
};

// From now on, lines and the end go to report, which takes what was set so
// far.
void reportTo(Report *report);

// How the run speaks: with named, vell's own lines begin with "vell: ";
// with trail, the trail is written.
void setVoice(int named, int trail);

int trailShown();

// Writes text and a newline; with withSystemText non-zero, writes
// "text: strerror(errno)" instead.  A null text writes nothing (or an empty
// text before the system text).  Flushes standard error.  A line of the
// trail: where the trail is not written, the first one is kept as the
// cause of a failure that names none.
void printError(int withSystemText, const char *text);

// Writes an informational line of the trail (a byte count, a notice).
void printMsg(const char *text);

// The same, with the text formatted as printf does, whatever its length;
// errno is kept for the system text.
void printErrorf(int withSystemText, const char *format, ...) VELL_PRINTF(2, 3);
void printMsgf(const char *format, ...) VELL_PRINTF(1, 2);

// Writes a line of vell's own, whatever the trail: named in the command
// form, as it is in the FIFO form.
void say(const char *format, ...) VELL_PRINTF(1, 2);

// Notes why the run fails, with ": strerror(err)" after it unless err is
// 0, unless a cause is noted already: the line that ends a failed command
// form names it.
void noteCause(int err, const char *format, ...) VELL_PRINTF(2, 3);

// The cause noted, or the first line of the trail written or kept; empty
// when there is none.
const char *cause();

// Sets the status a failure (code 1) ends with: 1, as it is, or 125 in the
// command form, as env(1) and timeout(1) tell their own failures from the
// command's.
void setFailureStatus(int status);

// Whether the run is ending by a failure (errorExit(1)).
int failing();

// Ends the process normally with the given status (FailureStatus for 1);
// exit handlers run, and so remove whatever temporary files the run still
// has and end a consumer that still runs.
[[noreturn]] void errorExit(int code);

// Ends the run by the signal sig: the exit handlers run, as for a failure,
// and the last of them lets sig end vell.
[[noreturn]] void endBySignal(int sig);

// The signal that ends the run, or 0.
int endingSignal();

// The one way a failure ends the run: the line (the system text taken
// first), then errorExit(1).
[[noreturn]] void fatal(int withSystemText, const char *format, ...) VELL_PRINTF(2, 3);

// Holds each standard descriptor that is closed on /dev/null (standard
// input write-only, so that reading it still fails), so that an opening of
// the FIFO never takes one and the diagnostics never go into the stream.
void holdStandardFds();

#endif

#include "diagnostics.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

// The report lines and the end go to: the run's, from its start; before
// that, one of the process's own.
static Report Early;
static Report *R = &Early;

void reportTo(Report *report)
{
    *report = *R;
    R = report;
}

void setVoice(int named, int trail)
{
    R->named = named;
    R->trailHidden = !trail;
}

int trailShown()
{
    return !R->trailHidden;
}

const char *cause()
{
    return R->cause[0] != '\0' ? R->cause : R->firstLine;
}

// Keeps text (up to its first newline) and sys in line, unless one is
// kept there already.
static void keep(char *line, size_t size, const char *text, const char *sys)
{
    if (line[0] == '\0' && text != nullptr)
        (void)snprintf(line, size, "%.*s%s%s", static_cast<int>(strcspn(text, "\n")),
                       text, sys ? ": " : "", sys ? sys : "");
}

void printError(int withSystemText, const char *text)
{
    // Take the error text first: nothing may touch errno before it.
    const char *sys = withSystemText ? strerror(errno) : nullptr;

    keep(R->firstLine, sizeof R->firstLine, withSystemText ? (text ? text : "") : text,
         sys);
    if (R->trailHidden)
        return;
    if (withSystemText)
        (void)fprintf(stderr, "%s: %s\n", text ? text : "", sys ? sys : "");
    else if (text)
        (void)fprintf(stderr, "%s\n", text);
    (void)fflush(stderr);
}

// Standard error is the only place to report a failure of its own: what
// it does not take is lost.
void printMsg(const char *text)
{
    if (!R->trailHidden)
        (void)fprintf(stderr, "%s\n", text);
}

// Formats into buf, or into memory of its own when the text is longer (ap
// and again are the same arguments, started twice); the caller frees what
// is not buf.  errno is left as it was.
static char *formatLine(char *buf, size_t size, const char *format, va_list ap,
                        va_list again)
{
    int saved = errno;
    char *text = buf;

    // The analyzer cannot see that the caller started ap.
    int n =
        vsnprintf(buf, size, format, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
    if (n >= 0 && static_cast<size_t>(n) >= size) {
        text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (text != nullptr)
            (void)vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
        else
            text = buf; // cut short rather than lost
    }
    errno = saved;
    return text;
}

// What a formatted line is: of the trail, a message of it, vell's own, or
// a cause with the system text of err.
enum LineKind { ErrorLine, MessageLine, OwnLine, CauseLine };

static void writeLine(LineKind kind, int sys, const char *format, va_list ap,
                      va_list again)
{
    char buf[512];
    char *text = formatLine(buf, sizeof buf, format, ap, again);

    switch (kind) {
    case ErrorLine:
        printError(sys, text);
        break;
    case MessageLine:
        printMsg(text);
        break;
    case OwnLine:
        (void)fprintf(stderr, "%s%s\n", R->named ? "vell: " : "", text);
        (void)fflush(stderr);
        break;
    case CauseLine:
        keep(R->cause, sizeof R->cause, text, sys ? strerror(sys) : nullptr);
        break;
    }
    if (text != buf)
        free(text);
}

// The arguments are started twice: once to measure, once more to format a
// text too long for the line buffer.
#define WRITE_LINE(kind, sys)                                                            \
    do {                                                                                 \
        va_list ap, again;                                                               \
        va_start(ap, format);                                                            \
        va_start(again, format);                                                         \
        writeLine(kind, sys, format, ap, again);                                         \
        va_end(again);                                                                   \
        va_end(ap);                                                                      \
    } while (0)

void printErrorf(int withSystemText, const char *format, ...)
{
    WRITE_LINE(ErrorLine, withSystemText);
}

void printMsgf(const char *format, ...)
{
    WRITE_LINE(MessageLine, 0);
}

void say(const char *format, ...)
{
    WRITE_LINE(OwnLine, 0);
}

void noteCause(int err, const char *format, ...)
{
    WRITE_LINE(CauseLine, err);
}

void setFailureStatus(int status)
{
    R->failureStatus = status;
}

int failing()
{
    return R->failing;
}

void errorExit(int code)
{
    R->failing = code == 1;
    exit(code == 1 ? R->failureStatus : code);
}

void endBySignal(int sig)
{
    R->endingBy = sig;
    exit(128 + sig);
}

int endingSignal()
{
    return R->endingBy;
}

void fatal(int withSystemText, const char *format, ...)
{
    WRITE_LINE(ErrorLine, withSystemText);
    errorExit(1);
}

// A closed standard descriptor would be taken by the open of the FIFO, and
// the diagnostics would then go into the stream.  Hold each closed one on
// /dev/null; standard input write-only, so that reading it still fails.
void holdStandardFds()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDWR) != fd)
            errorExit(1);
    }
}

#include "diagnostics.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

int FailureStatus = 1;
static int Quiet = 0; // informational lines are not written

void setQuiet(int quiet)
{
    Quiet = quiet;
}

// The first error line of the run, the cause a later report can name.
static char FirstError[256];

const char *firstError()
{
    return FirstError;
}

static void noteError(const char *text, const char *sys)
{
    if (FirstError[0] == '\0' && text != nullptr)
        (void)snprintf(FirstError, sizeof FirstError, "%.*s%s%s",
                       static_cast<int>(strcspn(text, "\n")), text, sys ? ": " : "",
                       sys ? sys : "");
}

void printError(int withSystemText, const char *text)
{
    if (withSystemText) {
        // Take the error text first: nothing may touch errno before it.
        const char *sys = strerror(errno);
        (void)fprintf(stderr, "%s: %s\n", text ? text : "", sys ? sys : "");
        noteError(text ? text : "", sys ? sys : "");
    } else if (text) {
        (void)fprintf(stderr, "%s\n", text);
        noteError(text, nullptr);
    }
    (void)fflush(stderr);
}

// Standard error is the only place to report a failure of its own: what
// it does not take is lost.
void printMsg(const char *text)
{
    if (!Quiet)
        (void)fprintf(stderr, "%s\n", text);
}

void printNotice(int withSystemText, const char *text)
{
    if (!Quiet)
        printError(withSystemText, text);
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

// Formats and writes one line, as printError writes it or, with asMsg, as
// printMsg does.
static void writeLine(int asMsg, int withSystemText, const char *format, va_list ap,
                      va_list again)
{
    char buf[512];
    char *text = formatLine(buf, sizeof buf, format, ap, again);

    if (asMsg)
        printMsg(text);
    else
        printError(withSystemText, text);
    if (text != buf)
        free(text);
}

// The arguments are started twice: once to measure, once more to format a
// text too long for the line buffer.
#define WRITE_LINE(asMsg, withSystemText)                                                \
    do {                                                                                 \
        va_list ap, again;                                                               \
        va_start(ap, format);                                                            \
        va_start(again, format);                                                         \
        writeLine(asMsg, withSystemText, format, ap, again);                             \
        va_end(again);                                                                   \
        va_end(ap);                                                                      \
    } while (0)

void printErrorf(int withSystemText, const char *format, ...)
{
    WRITE_LINE(0, withSystemText);
}

void printMsgf(const char *format, ...)
{
    WRITE_LINE(1, 0);
}

void errorExit(int code)
{
    exit(code == 1 ? FailureStatus : code);
}

void fatal(int withSystemText, const char *format, ...)
{
    WRITE_LINE(0, withSystemText);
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

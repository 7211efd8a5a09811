#include "diagnostics.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void printError(int withSystemText, const char *text)
{
    if (withSystemText) {
        // Take the error text first: nothing may touch errno before it.
        const char *sys = strerror(errno);
        (void)fprintf(stderr, "%s: %s\n", text ? text : "", sys ? sys : "");
    } else if (text) {
        (void)fprintf(stderr, "%s\n", text);
    }
    (void)fflush(stderr);
}

// Standard error is the only place to report a failure of its own: what
// it does not take is lost.
void printMsg(const char *text)
{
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

void printErrorf(int withSystemText, const char *format, ...)
{
    char buf[512];
    va_list ap, again;

    va_start(ap, format);
    va_start(again, format);
    char *text = formatLine(buf, sizeof buf, format, ap, again);
    va_end(again);
    va_end(ap);
    printError(withSystemText, text);
    if (text != buf)
        free(text);
}

void printMsgf(const char *format, ...)
{
    char buf[512];
    va_list ap, again;

    va_start(ap, format);
    va_start(again, format);
    char *text = formatLine(buf, sizeof buf, format, ap, again);
    va_end(again);
    va_end(ap);
    printMsg(text);
    if (text != buf)
        free(text);
}

void errorExit(int code)
{
    exit(code);
}

void fatal(int withSystemText, const char *format, ...)
{
    char buf[512];
    va_list ap, again;

    va_start(ap, format);
    va_start(again, format);
    char *text = formatLine(buf, sizeof buf, format, ap, again);
    va_end(again);
    va_end(ap);
    printError(withSystemText, text);
    errorExit(1);
}

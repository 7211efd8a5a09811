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

// Formats into buf, or into memory of its own when the text is longer;
// the caller frees what is not buf.  errno is left as it was.
static char *formatLine(char *buf, size_t size, const char *format, va_list ap)
{
    int saved = errno;
    va_list again;
    char *text = buf;

    va_copy(again, ap);
    int n = vsnprintf(buf, size, format, ap);
    if (n >= 0 && static_cast<size_t>(n) >= size) {
        text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (text != nullptr)
            (void)vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
        else
            text = buf; // cut short rather than lost
    }
    va_end(again);
    errno = saved;
    return text;
}

void printErrorf(int withSystemText, const char *format, ...)
{
    char buf[512];
    va_list ap;

    va_start(ap, format);
    char *text = formatLine(buf, sizeof buf, format, ap);
    va_end(ap);
    printError(withSystemText, text);
    if (text != buf)
        free(text);
}

void printMsgf(const char *format, ...)
{
    char buf[512];
    va_list ap;

    va_start(ap, format);
    char *text = formatLine(buf, sizeof buf, format, ap);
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
    va_list ap;

    va_start(ap, format);
    char *text = formatLine(buf, sizeof buf, format, ap);
    va_end(ap);
    printError(withSystemText, text);
    errorExit(1);
}

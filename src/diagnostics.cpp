#include "diagnostics.hpp"

#include <cerrno>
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

void printCount(const char *label, long count)
{
    std::string msg = label + std::to_string(count);
    printMsg(msg.c_str());
}

void errorExit(int code)
{
    exit(code);
}

void fatal(int withSystemText, const std::string &text)
{
    printError(withSystemText, text.c_str());
    errorExit(1);
}

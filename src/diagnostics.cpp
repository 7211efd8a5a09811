#include "diagnostics.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int printError(int withSystemText, const char *text)
{
    if (withSystemText) {
        // Take the error text first: nothing may touch errno before it.
        const char *sys = strerror(errno);
        fprintf(stderr, "%s: %s\n", text ? text : "", sys ? sys : "");
    } else if (text) {
        fprintf(stderr, "%s\n", text);
    }
    fflush(stderr);
    return 0;
}

int printMsg(const char *text)
{
    fprintf(stderr, "%s\n", text);
    return 0;
}

void errorExit(int code)
{
    exit(code);
}

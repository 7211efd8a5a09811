#include "temps.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "actions.hpp"
#include "diagnostics.hpp"

const char *tmpDir()
{
    const char *dir = getenv("TMPDIR");

    return dir == nullptr || *dir == '\0' ? P_tmpdir : dir;
}

int tempPath(TempKind kind, const char *dir, const char *name)
{
    int n = snprintf(tempName(kind), PATH_MAX, "%s/%s", dir, name);

    if (n < 0 || n >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

void removeTemp(TempKind kind)
{
    sigset_t old;

    if (!tempExists(kind))
        return;
    holdEndSignals(&old);
    noteTemp(kind, 0);
    int r = kind == TempDir ? rmdir(tempName(kind)) : unlink(tempName(kind));
    int err = errno;
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    if (r == -1 && errno != ENOENT)
        printErrorf(1,
                    kind == TempRecording ? "Can't remove tmpfile %s" : "Can't remove %s",
                    tempName(kind));
}

void removeTemporaries()
{
    for (int k = 0; k < TempKinds; k++)
        removeTemp(static_cast<TempKind>(k));
}

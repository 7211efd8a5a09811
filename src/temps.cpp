#include "temps.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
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

int makeTempFile(TempKind kind)
{
    sigset_t old;

    holdEndSignals(&old);
    int fd = mkostemp(tempName(kind), O_CLOEXEC);
    noteTemp(kind, fd != -1);
    releaseEndSignals(&old);
    return fd;
}

int makeTempFifo(TempKind kind)
{
    sigset_t old;

    holdEndSignals(&old);
    int made = noteTemp(kind, mkfifo(tempName(kind), 0600) == 0);
    releaseEndSignals(&old);
    return made ? 0 : -1;
}

int makeTempDir(TempKind kind)
{
    sigset_t old;

    holdEndSignals(&old);
    int made = noteTemp(kind, mkdtemp(tempName(kind)) != nullptr);
    releaseEndSignals(&old);
    return made ? 0 : -1;
}

int renameTemp(TempKind from, TempKind to)
{
    sigset_t old;

    holdEndSignals(&old);
    int r = rename(tempName(from), tempName(to));
    if (r == 0) {
        noteTemp(from, 0);
        noteTemp(to, 1);
    }
    releaseEndSignals(&old);
    return r;
}

void removeTemp(TempKind kind)
{
    sigset_t old;

    if (!tempExists(kind))
        return;
    holdEndSignals(&old);
    noteTemp(kind, 0);
    int r = removeTempPath(kind);
    releaseEndSignals(&old);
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

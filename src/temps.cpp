/*
 * Keeps one path and one existence flag per kind of temporary, so that cleanup knows what to
 * remove. A kind's path is set first, by tempPath or setTempPath; making the file or FIFO, or
 * noteTemp, then sets its flag. removeTemp acts only on flagged kinds.
 */
#include "temps.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.hpp"

static char Paths[TempKinds][PATH_MAX];
static int Made[TempKinds]; // it exists
static int KeepRecording = 0;

const char *tmpDir()
{
    const char *dir = getenv("TMPDIR");

    return dir == nullptr || *dir == '\0' ? P_tmpdir : dir;
}

const char *tempName(TempKind kind)
{
    return Paths[kind];
}

int tempExists(TempKind kind)
{
    return Made[kind];
}

int tempPath(TempKind kind, const char *dir, const char *name)
{
    int n = snprintf(Paths[kind], PATH_MAX, "%s/%s", dir, name);

    // A result of exactly PATH_MAX is too long already, since the terminating null needs a byte.
    if (n < 0 || n >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int setTempPath(TempKind kind, const char *path)
{
    int n = snprintf(Paths[kind], PATH_MAX, "%s", path);

    if (n < 0 || n >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

void noteTemp(TempKind kind, int made)
{
    Made[kind] = made;
}

int makeTempFile(TempKind kind)
{
    // mkostemp writes the name it chose over the template's XXXXXX in Paths, so tempName then
    // gives the real name.
    int fd = mkostemp(Paths[kind], O_CLOEXEC);

    Made[kind] = fd != -1;
    return fd;
}

int makeTempFifo(TempKind kind)
{
    Made[kind] = mkfifo(Paths[kind], 0600) == 0;
    return Made[kind] ? 0 : -1;
}

int renameTemp(TempKind from, TempKind to)
{
    if (rename(Paths[from], Paths[to]) == -1)
        return -1;
    Made[from] = 0;
    Made[to] = 1;
    return 0;
}

void removeTemp(TempKind kind)
{
    if (!Made[kind])
        return;
    // Cleared before the attempt, so a failed removal is neither retried nor reported twice.
    Made[kind] = 0;
    int r = kind == TempDir ? rmdir(Paths[kind]) : unlink(Paths[kind]);
    if (r == -1 && errno != ENOENT)
        printErrorf(1,
                    kind == TempRecording ? "Can't remove tmpfile %s" : "Can't remove %s",
                    Paths[kind]);
}

void keepRecordingAtExit()
{
    KeepRecording = 1;
}

void removeTemporaries()
{
    // Starting at 1 spares kind 0. The order matters: rmdir needs TempDir emptied first.
    for (int k = KeepRecording ? 1 : 0; k < TempKinds; k++)
        removeTemp(static_cast<TempKind>(k));
}

#include "temps.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "signals.hpp"

Temp Temps[TempKinds];
char *const TmpName = Temps[TempRecording].path;
int FdTmp = -1;

const char *tmpDir()
{
    const char *dir = getenv("TMPDIR");

    return dir == nullptr || *dir == '\0' ? P_tmpdir : dir;
}

int noteTemp(TempKind kind, int made)
{
    Temps[kind].exists = made;
    return made;
}

// unlink for a file, rmdir for the directory; async-signal-safe.
static int removePath(TempKind kind)
{
    return kind == TempDir ? rmdir(Temps[kind].path) : unlink(Temps[kind].path);
}

void removeTemp(TempKind kind)
{
    sigset_t old;

    if (!Temps[kind].exists)
        return;
    holdEndSignals(&old);
    Temps[kind].exists = 0;
    int r = removePath(kind);
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    if (r == -1 && errno != ENOENT)
        printErrorf(1,
                    kind == TempRecording ? "Can't remove tmpfile %s" : "Can't remove %s",
                    Temps[kind].path);
}

void removeTemporaries()
{
    for (int k = 0; k < TempKinds; k++)
        removeTemp(static_cast<TempKind>(k));
}

void removeTemporariesNow(int recordingToo)
{
    for (int k = recordingToo ? 0 : 1; k < TempKinds; k++)
        if (Temps[k].exists)
            (void)removePath(static_cast<TempKind>(k));
}

int tempPath(TempKind kind, const char *dir, const char *name)
{
    int n = snprintf(Temps[kind].path, sizeof Temps[kind].path, "%s/%s", dir, name);

    if (n < 0 || static_cast<size_t>(n) >= sizeof Temps[kind].path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int createTmp(const char *dir)
{
    sigset_t old;

    if (tempPath(TempRecording, dir, "vellXXXXXX") == -1)
        return -1;
    holdEndSignals(&old);
    FdTmp = mkostemp(TmpName, O_CLOEXEC);
    noteTemp(TempRecording, FdTmp != -1);
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    return FdTmp;
}

int tryTmp(int size)
{
    int rc = posix_fallocate(FdTmp, 0, size);

    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return ftruncate(FdTmp, 0);
}

int rewindTmp()
{
    return lseek(FdTmp, 0, SEEK_SET) == -1 ? -1 : 0;
}

void removeTmp()
{
    removeTemp(TempRecording);
}

void discardTmp()
{
    if (FdTmp >= 0) {
        int saved = errno;
        (void)close(FdTmp);
        errno = saved;
    }
    FdTmp = -1;
    removeTmp();
}

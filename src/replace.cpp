#include "replace.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "fifo.hpp"
#include "signals.hpp"
#include "temps.hpp"

// The new FIFO's name while it is not yet in the operand's place.
static char *const FifoTmpName = Temps[TempNextFifo].path;

// Makes a FIFO of mode 0600 under a fresh name beside fifoName.
static int makeTmpFifo(const char *fifoName)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const char *slash = strrchr(fifoName, '/');
    int dirLen = slash ? static_cast<int>(slash - fifoName + 1) : 0;
    unsigned long x = static_cast<unsigned long>(getpid()) * 2654435761u ^
                      static_cast<unsigned long>(time(nullptr));

    for (int tries = 0; tries < 100; tries++) {
        char tail[7];
        for (int i = 0; i < 6; i++) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            tail[i] = letters[(x >> 33) % (sizeof letters - 1)];
        }
        tail[6] = '\0';
        int n = snprintf(FifoTmpName, sizeof Temps[TempNextFifo].path,
                         "%.*s.vell-fifo-%s", dirLen, fifoName, tail);
        if (n < 0 || static_cast<size_t>(n) >= sizeof Temps[TempNextFifo].path)
            return -1;
        sigset_t old;
        holdEndSignals(&old);
        int r = noteTemp(TempNextFifo, mkfifo(FifoTmpName, 0600) == 0) ? 0 : -1;
        (void)sigprocmask(SIG_SETMASK, &old, nullptr);
        if (r == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Gives the new FIFO the original's owner, group and mode, through a
// descriptor, so that no link at its name is followed.
static int copyOwnerAndMode(const struct stat *orig, struct stat *made)
{
    int fd = open(FifoTmpName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    int ok = fd != -1 && fstat(fd, made) == 0 && S_ISFIFO(made->st_mode) &&
             made->st_nlink == 1 && made->st_uid == geteuid() &&
             fchown(fd, orig->st_uid, orig->st_gid) == 0 &&
             fchmod(fd, orig->st_mode & 07777) == 0 && fstat(fd, made) == 0 &&
             made->st_uid == orig->st_uid && made->st_gid == orig->st_gid &&
             (made->st_mode & 07777) == (orig->st_mode & 07777) &&
             !hasAccessAcl(FifoTmpName);

    if (fd != -1)
        (void)close(fd);
    return ok;
}

// The operand is still a FIFO of one link, the one fd has open.
static int stillTheOperand(const char *fifoName, const struct stat *orig)
{
    struct stat cur;

    return lstat(fifoName, &cur) == 0 && S_ISFIFO(cur.st_mode) && sameFile(&cur, orig) &&
           cur.st_nlink == 1;
}

int replaceFifo(const char *fifoName, int fd, struct stat *fresh)
{
    struct stat orig;
    sigset_t old;
    int ok;

    if (fstat(fd, &orig) == -1 || !stillTheOperand(fifoName, &orig) ||
        hasAccessAcl(fifoName) || makeTmpFifo(fifoName) == -1)
        return -1;
    ok = copyOwnerAndMode(&orig, fresh) && stillTheOperand(fifoName, &orig);
    holdEndSignals(&old);
    ok = ok && rename(FifoTmpName, fifoName) == 0;
    if (ok || unlink(FifoTmpName) == 0 || errno == ENOENT)
        noteTemp(TempNextFifo, 0);
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok ? 0 : -1;
}

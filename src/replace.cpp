#include "replace.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "openings.hpp"
#include "system.hpp"
#include "temps.hpp"

// Notes why at's replacement cannot be made, and fails.
static int cannot(FifoEntry *at, const char *why)
{
    (void)snprintf(at->why, sizeof at->why, "%s", why);
    return -1;
}

int findEntry(const char *fifoName, int fd, FifoEntry *at)
{
    char path[PATH_MAX];

    at->why[0] = '\0';
    if ((fd == -1 || pathOf(fd, path, sizeof path) == -1) &&
        realpath(fifoName, path) == nullptr)
        return cannot(at, strerror(errno));
    char *slash = strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0')
        return cannot(at, "no name of its own");
    *slash = '\0';
    (void)snprintf(at->dir, sizeof at->dir, "%s", slash == path ? "/" : path);
    (void)snprintf(at->base, sizeof at->base, "%s", slash + 1);
    at->dirFd = openDirectory(at->dir);
    if (at->dirFd == -1)
        return cannot(at, strerror(errno));
    int r = fd != -1 ? fstat(fd, &at->orig)
                     : fstatat(at->dirFd, at->base, &at->orig, AT_SYMLINK_NOFOLLOW);
    if (r == -1) {
        int err = errno;
        leaveEntry(at);
        return cannot(at, strerror(err));
    }
    return 0;
}

int entryIn(const char *dir, const char *base, FifoEntry *at)
{
    int n = snprintf(at->dir, sizeof at->dir, "%s", dir);
    int m = snprintf(at->base, sizeof at->base, "%s", base);

    if (n < 0 || static_cast<size_t>(n) >= sizeof at->dir || m < 0 ||
        static_cast<size_t>(m) >= sizeof at->base) {
        errno = ENAMETOOLONG;
        return -1;
    }
    at->dirFd = openDirectory(dir);
    return at->dirFd == -1 ? -1 : 0;
}

void leaveEntry(FifoEntry *at)
{
    if (at->dirFd != -1)
        (void)close(at->dirFd);
    at->dirFd = -1;
}

// The name in the directory is still the FIFO, of one link.
static int stillTheFifo(FifoEntry *at)
{
    struct stat cur;

    if (fstatat(at->dirFd, at->base, &cur, AT_SYMLINK_NOFOLLOW) == -1)
        return cannot(at, strerror(errno));
    if (!S_ISFIFO(cur.st_mode) || !sameFile(&cur, &at->orig))
        return cannot(at, "the path changed");
    return cur.st_nlink == 1 ? 0 : cannot(at, "more than one link");
}

// Makes a FIFO of mode 0600 under a fresh name in the directory; its name
// goes to tmp.
static int makeTmpFifo(FifoEntry *at, char *tmp, size_t size)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // 64 bits on every system, so that the shifts below stay inside it.
    uint64_t x = static_cast<uint64_t>(getpid()) * 2654435761u ^
                 static_cast<uint64_t>(time(nullptr)) ^
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tmp));

    for (int tries = 0; tries < 100; tries++) {
        char tail[7];
        for (int i = 0; i < 6; i++) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            tail[i] = letters[(x >> 33) % (sizeof letters - 1)];
        }
        tail[6] = '\0';
        (void)snprintf(tmp, size, ".vell-fifo-%s", tail);
        if (tempPath(TempNextFifo, at->dir, tmp) == -1)
            return cannot(at, "a name too long");
        if (mkfifoat(at->dirFd, tmp, 0600) == 0) {
            noteTemp(TempNextFifo, 1);
            return 0;
        }
        if (errno != EEXIST)
            return cannot(at, strerror(errno));
    }
    return cannot(at, "no fresh name");
}

// Gives the new FIFO the original's owner, group, mode and extended
// attributes (its ACL among them; with fd -1, no attributes), through a
// descriptor.
static int copyIdentity(FifoEntry *at, const char *tmp, int fd, struct stat *made)
{
    const struct stat *orig = &at->orig;
    int nfd = openat(at->dirFd, tmp, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    int r = 0;

    if (nfd == -1 || fstat(nfd, made) == -1 || !S_ISFIFO(made->st_mode) ||
        made->st_nlink != 1 || made->st_uid != geteuid())
        r = cannot(at, "the new FIFO changed");
    else if (fchown(nfd, orig->st_uid, orig->st_gid) == -1)
        r = cannot(at, errno == EPERM ? "owner not givable" : strerror(errno));
    else if (fchmod(nfd, orig->st_mode & 07777) == -1)
        r = cannot(at, strerror(errno));
    else if (fd != -1 && copyXattrs(fd, nfd) == -1)
        r = cannot(at, "an extended attribute not givable");
    else if (fstat(nfd, made) == -1 || made->st_uid != orig->st_uid ||
             made->st_gid != orig->st_gid ||
             (made->st_mode & 07777) != (orig->st_mode & 07777))
        r = cannot(at, "owner or mode not givable");
    if (nfd != -1)
        (void)close(nfd);
    return r;
}

// Removes the twin, which is no temporary any more.
static void removeTwin(const FifoEntry *at, const char *tmp)
{
    if (unlinkat(at->dirFd, tmp, 0) == 0 || errno == ENOENT)
        noteTemp(TempNextFifo, 0);
}

int makeTwin(FifoEntry *at, int fd, char *tmp, size_t size, struct stat *made)
{
    at->why[0] = '\0';
    if (stillTheFifo(at) == -1 || makeTmpFifo(at, tmp, size) == -1)
        return -1;
    if (copyIdentity(at, tmp, fd, made) == -1 || stillTheFifo(at) == -1) {
        removeTwin(at, tmp);
        return -1;
    }
    return 0;
}

int putTwin(FifoEntry *at, const char *tmp)
{
    if (stillTheFifo(at) == 0 && renameat(at->dirFd, tmp, at->dirFd, at->base) == 0) {
        noteTemp(TempNextFifo, 0);
        return 0;
    }
    if (at->why[0] == '\0')
        (void)cannot(at, strerror(errno));
    removeTwin(at, tmp);
    return -1;
}

int canReplace(const char *fifoName, FifoEntry *trial)
{
    struct stat made;
    char tmp[32];

    if (findEntry(fifoName, -1, trial) == -1)
        return -1;
    int r = makeTwin(trial, -1, tmp, sizeof tmp, &made);
    if (r == 0)
        removeTwin(trial, tmp);
    leaveEntry(trial);
    return r;
}

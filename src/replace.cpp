#include "replace.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "actions.hpp"
#include "fifo.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"

static char Reason[160]; // why the last replacement could not be made

const char *replaceFailure()
{
    return Reason;
}

// Notes why, and fails.
static int refuse(const char *why)
{
    (void)snprintf(Reason, sizeof Reason, "%s", why);
    return -1;
}

// The FIFO as the replacement sees it: its directory, open, and its name
// there.
struct Place {
    int dirFd;
    char dir[PATH_MAX];
    char base[NAME_MAX + 1];
};

// Finds the FIFO that fd has open (or, with fd -1, that fifoName names),
// through a symbolic link too, which then stays as it is, and opens its
// directory.
static int findPlace(const char *fifoName, int fd, Place *at)
{
    char path[PATH_MAX];

    if ((fd == -1 || pathOf(fd, path, sizeof path) == -1) &&
        realpath(fifoName, path) == nullptr)
        return refuse(strerror(errno));
    char *slash = strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0')
        return refuse("no name of its own");
    *slash = '\0';
    (void)snprintf(at->dir, sizeof at->dir, "%s", slash == path ? "/" : path);
    (void)snprintf(at->base, sizeof at->base, "%s", slash + 1);
    at->dirFd = openDirectory(at->dir);
    return at->dirFd == -1 ? refuse(strerror(errno)) : 0;
}

// The name in the directory is still the FIFO fd has open, of one link.
static int stillTheFifo(const Place *at, const struct stat *orig)
{
    struct stat cur;

    if (fstatat(at->dirFd, at->base, &cur, AT_SYMLINK_NOFOLLOW) == -1)
        return refuse(strerror(errno));
    if (!S_ISFIFO(cur.st_mode) || !sameFile(&cur, orig))
        return refuse("the path changed");
    return cur.st_nlink == 1 ? 0 : refuse("more than one link");
}

// Makes a FIFO of mode 0600 under a fresh name in the directory; its name
// goes to *tmp.
static int makeTmpFifo(const Place *at, char *tmp, size_t size)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned long x = static_cast<unsigned long>(getpid()) * 2654435761u ^
                      static_cast<unsigned long>(time(nullptr));

    for (int tries = 0; tries < 100; tries++) {
        char tail[7];
        for (int i = 0; i < 6; i++) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            tail[i] = letters[(x >> 33) % (sizeof letters - 1)];
        }
        tail[6] = '\0';
        (void)snprintf(tmp, size, ".vell-fifo-%s", tail);
        if (tempPath(TempNextFifo, at->dir, tmp) == -1)
            return refuse("a name too long");
        sigset_t old;
        holdEndSignals(&old);
        int r = noteTemp(TempNextFifo, mkfifoat(at->dirFd, tmp, 0600) == 0) ? 0 : -1;
        releaseEndSignals(&old);
        if (r == 0)
            return 0;
        if (errno != EEXIST)
            return refuse(strerror(errno));
    }
    return refuse("no fresh name");
}

// Gives the new FIFO the original's owner, group, mode and extended
// attributes (its ACL among them; with fd -1, no attributes), through a
// descriptor.
static int copyIdentity(const Place *at, const char *tmp, int fd, const struct stat *orig,
                        struct stat *made)
{
    int nfd = openat(at->dirFd, tmp, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    int r = 0;

    if (nfd == -1 || fstat(nfd, made) == -1 || !S_ISFIFO(made->st_mode) ||
        made->st_nlink != 1 || made->st_uid != geteuid())
        r = refuse("the new FIFO changed");
    else if (fchown(nfd, orig->st_uid, orig->st_gid) == -1)
        r = refuse(errno == EPERM ? "owner not givable" : strerror(errno));
    else if (fchmod(nfd, orig->st_mode & 07777) == -1)
        r = refuse(strerror(errno));
    else if (fd != -1 && copyXattrs(fd, nfd) == -1)
        r = refuse("an extended attribute not givable");
    else if (fstat(nfd, made) == -1 || made->st_uid != orig->st_uid ||
             made->st_gid != orig->st_gid ||
             (made->st_mode & 07777) != (orig->st_mode & 07777))
        r = refuse("owner or mode not givable");
    if (nfd != -1)
        (void)close(nfd);
    return r;
}

// Makes the new FIFO and, unless trial, renames it over the original;
// fd, -1 on trial, is the original's opening.
static int replace(const char *fifoName, int fd, int trial, struct stat *fresh)
{
    struct stat orig;
    char tmp[32];
    Place at;
    sigset_t old;
    int ok;

    Reason[0] = '\0';
    if (fd != -1 && fstat(fd, &orig) == -1)
        return refuse(strerror(errno));
    if (findPlace(fifoName, fd, &at) == -1)
        return -1;
    if (fd == -1 && fstatat(at.dirFd, at.base, &orig, AT_SYMLINK_NOFOLLOW) == -1) {
        (void)close(at.dirFd);
        return refuse(strerror(errno));
    }
    ok = stillTheFifo(&at, &orig) == 0 && makeTmpFifo(&at, tmp, sizeof tmp) == 0;
    ok = ok && copyIdentity(&at, tmp, fd, &orig, fresh) == 0 &&
         stillTheFifo(&at, &orig) == 0;
    holdEndSignals(&old);
    int renamed = ok && !trial && renameat(at.dirFd, tmp, at.dirFd, at.base) == 0;
    if (ok && !trial && !renamed) {
        (void)refuse(strerror(errno));
        ok = 0;
    }
    if (tempExists(TempNextFifo) &&
        (renamed || unlinkat(at.dirFd, tmp, 0) == 0 || errno == ENOENT))
        noteTemp(TempNextFifo, 0);
    releaseEndSignals(&old);
    (void)close(at.dirFd);
    return ok ? 0 : -1;
}

int canReplace(const char *fifoName)
{
    struct stat made;

    return replace(fifoName, -1, 1, &made);
}

int replaceFifo(const char *fifoName, int fd, struct stat *fresh)
{
    return replace(fifoName, fd, 0, fresh);
}

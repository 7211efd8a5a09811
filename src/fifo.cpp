#include "fifo.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "diagnostics.hpp"

// Linux tells of a reader's close through inotify, of ACLs through extended
// attributes, and lets a pipe grow; elsewhere (or with VELL_PORTABLE) the
// portable forms below stand in.
#if defined(__linux__) && !defined(VELL_PORTABLE)
#include <sys/inotify.h>
#include <sys/xattr.h>

// A watch for the reader's close (IN_CLOSE_NOWRITE), or -1.
static int watchCloses(const char *fifoName)
{
    int watchFd = inotify_init1(IN_CLOEXEC);

    if (watchFd != -1 && inotify_add_watch(watchFd, fifoName, IN_CLOSE_NOWRITE) == -1) {
        (void)close(watchFd);
        watchFd = -1;
    }
    return watchFd;
}

// Waits for the first event of the watch; closes it.
static int awaitWatch(int watchFd)
{
    alignas(
        struct inotify_event) char events[sizeof(struct inotify_event) + NAME_MAX + 1];
    ssize_t n;

    do
        n = read(watchFd, events, sizeof events);
    while (n == -1 && errno == EINTR);
    (void)close(watchFd);
    return n == -1 ? -1 : 0;
}

// An access ACL, or one that cannot be ruled out.
static int hasAccessAcl(const char *path)
{
    if (lgetxattr(path, "system.posix_acl_access", nullptr, 0) >= 0)
        return 1;
    return errno != ENODATA && errno != ENOTSUP;
}

void enlargePipe(int fd, int size)
{
    int now = fcntl(fd, F_GETPIPE_SZ);

    if (now != -1 && now < size)
        (void)fcntl(fd, F_SETPIPE_SZ, size); // a refusal leaves it as it is
}
#else
static int watchCloses(const char *)
{
    return -1;
}

static int awaitWatch(int)
{
    return 0;
}

static int hasAccessAcl(const char *)
{
    return 0;
}

void enlargePipe(int, int)
{
}
#endif

char FifoTmpName[PATH_MAX];
volatile sig_atomic_t FifoTmpExists = 0;

int timedOpen(const char *fifoName, int seconds)
{
    int fd;
    int saved;

    alarm(static_cast<unsigned>(seconds));
    do
        fd = open(fifoName, O_WRONLY | O_CLOEXEC);
    while (fd == -1 && errno == EINTR);
    saved = errno;
    alarm(0);
    errno = saved;
    return fd;
}

static int sameFile(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

int openFifo(const char *fifoName, const char *which, int seconds,
             const struct stat *expect, struct stat *id)
{
    int fd = timedOpen(fifoName, seconds);

    if (fd == -1)
        fatal(1, "Can't open pipe(%s) %s", which, fifoName);
    // The path may have changed since it was checked: nothing is written
    // to a descriptor that is not the FIFO meant.
    if (fstat(fd, id) == -1 || !S_ISFIFO(id->st_mode) ||
        (expect != nullptr && !sameFile(id, expect))) {
        (void)close(fd);
        fatal(0, "Error: Outputfile is not a pipe\n");
    }
    return fd;
}

void holdEndSignals(sigset_t *old)
{
    sigset_t set;

    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    (void)sigprocmask(SIG_BLOCK, &set, old);
}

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
        int n = snprintf(FifoTmpName, sizeof FifoTmpName, "%.*s.vell-fifo-%s", dirLen,
                         fifoName, tail);
        if (n < 0 || static_cast<size_t>(n) >= sizeof FifoTmpName)
            return -1;
        sigset_t old;
        holdEndSignals(&old);
        int r = mkfifo(FifoTmpName, 0600);
        FifoTmpExists = r == 0;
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
        FifoTmpExists = 0;
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok ? 0 : -1;
}

// Without a watch: fd is closed at once, and the FIFO is asked every 10 ms
// whether a reader remains (a writer's open that does not wait fails with
// ENXIO when there is none), holding the write end only for that moment.
static int pollFirstClose(const char *fifoName, int fd)
{
    (void)close(fd);
    for (;;) {
        int probe = open(fifoName, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe == -1)
            return errno == ENXIO ? 0 : -1;
        (void)close(probe);
        struct timespec pause = {0, 10000000};
        (void)nanosleep(&pause, nullptr);
    }
}

// Whether the FIFO written by fd has lost its last reader: 1 or 0, or -1.
static int readerGone(int fd)
{
    struct pollfd pfd = {fd, 0, 0};
    int n;

    do
        n = poll(&pfd, 1, 0);
    while (n == -1 && errno == EINTR);
    return n == -1 ? -1 : (pfd.revents & POLLERR) != 0;
}

int awaitFirstClose(const char *fifoName, int fd, int seconds)
{
    int watchFd;
    int gone;
    int r = 0;

    alarm(static_cast<unsigned>(seconds));
    watchFd = watchCloses(fifoName);
    if (watchFd == -1) {
        r = pollFirstClose(fifoName, fd);
        alarm(0);
        return r;
    }
    // With the watch in place, a reader that is already gone will send no
    // event: ask the pipe whether one remains.
    gone = readerGone(fd);
    (void)close(fd);
    if (gone == 0) {
        r = awaitWatch(watchFd);
    } else {
        (void)close(watchFd);
        r = gone == -1 ? -1 : 0;
    }
    alarm(0);
    return r;
}

int awaitInputOrClose(int inFd, int outFd, long *avail)
{
    struct pollfd pfd[2] = {{inFd, POLLIN, 0}, {outFd, 0, 0}};
    int queued = 0;

    while (poll(pfd, 2, -1) == -1)
        if (errno != EINTR)
            return -1;
    if (pfd[1].revents & POLLERR)
        return 0;
    // What is there can be read without another wait.
    *avail = ioctl(inFd, FIONREAD, &queued) == 0 && queued > 0 ? queued : 1;
    return 1;
}

#include "system.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

int cannotMove(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EXDEV;
}

#if VELL_LINUX
#include <csignal>

#include <dirent.h>
#include <linux/kcmp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

int openingsOf(pid_t pid, int fd)
{
    char dir[64];
    struct stat want, st;
    int count = 0, first = -1;

    (void)snprintf(dir, sizeof dir, "/proc/%ld/fd", static_cast<long>(pid));
    DIR *d = fstat(fd, &want) == -1 ? nullptr : opendir(dir);
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, 0) == -1 ||
            st.st_dev != want.st_dev || st.st_ino != want.st_ino)
            continue;
        // Descriptors duplicated from one opening are that one opening.
        int n = static_cast<int>(strtol(e->d_name, nullptr, 10));
        if (first == -1)
            first = n;
        if (n == first || syscall(SYS_kcmp, pid, pid, KCMP_FILE, first, n) > 0)
            count++;
    }
    (void)closedir(d);
    return count;
}

int dieWithParent(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1)
        return -1;
    // The parent may have died before the setting took: then it is not
    // the parent any more.
    return getppid() == parent ? 0 : -1;
}

int growPipe(int fd, int size)
{
    int now = fcntl(fd, F_GETPIPE_SZ);

    // Above pipe-max-size, or the user's share of pipe pages, the request
    // is refused with EPERM: ask for less until it fits.  Any other refusal
    // leaves the pipe as it is.
    for (int want = size; now != -1 && want > now; want /= 2)
        if (fcntl(fd, F_SETPIPE_SZ, want) != -1 || errno != EPERM)
            break;
    return now == -1 ? -1 : fcntl(fd, F_GETPIPE_SZ);
}

int awaitPipeRoom(int fd, int room, int ticks)
{
    int size = fcntl(fd, F_GETPIPE_SZ);
    struct pollfd pfd = {fd, 0, 0};
    // About the time a fast reader of small reads takes for a tenth of a
    // pipe of 1 MiB: short enough that it never runs dry.
    const struct timespec tick = {0, 100000};

    for (int i = 0; size != -1; i++) {
        int unread;
        if (ioctl(fd, FIONREAD, &unread) == -1)
            return -1;
        if (unread <= size - room)
            return 1;
        if (i == ticks)
            return 0;
        // No events asked: only the reader's departure (POLLERR) wakes it.
        int n = ppoll(&pfd, 1, &tick, nullptr);
        if (n == -1 && errno != EINTR)
            return -1;
        if (n > 0)
            return 1;
    }
    return 1;
}

int pipeGrown(int fd)
{
    return fcntl(fd, F_GETPIPE_SZ) > 16 * sysconf(_SC_PAGESIZE);
}

ssize_t spliceToPipe(int inFd, off_t *off, int outFd, size_t len)
{
    loff_t at = off ? *off : 0;
    ssize_t n;

    do
        n = splice(inFd, off ? &at : nullptr, outFd, nullptr, len, SPLICE_F_MOVE);
    while (n == -1 && errno == EINTR);
    if (n > 0 && off)
        *off = at;
    return n;
}

ssize_t copyRange(int inFd, int outFd, size_t len)
{
    ssize_t n;

    do
        n = copy_file_range(inFd, nullptr, outFd, nullptr, len, 0);
    while (n == -1 && errno == EINTR);
    return n;
}

int pathOf(int fd, char *buf, size_t size)
{
    char link[64];
    (void)snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, size - 1);

    if (n <= 0 || static_cast<size_t>(n) >= size - 1 || buf[0] != '/')
        return -1;
    buf[n] = '\0';
    return 0;
}

int descriptorPath(int fd, char *buf, size_t size)
{
    int n = snprintf(buf, size, "/proc/self/fd/%d", fd);

    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

int openDirectory(const char *path)
{
    return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Gives one attribute, or finds that to has it already as it is.
static int giveXattr(int from, int to, const char *name)
{
    char value[65536], now[65536];
    ssize_t n = fgetxattr(from, name, value, sizeof value);

    if (n < 0)
        return -1;
    if (fsetxattr(to, name, value, static_cast<size_t>(n), 0) == 0)
        return 0;
    ssize_t m = fgetxattr(to, name, now, sizeof now);
    return m == n && memcmp(value, now, static_cast<size_t>(n)) == 0 ? 0 : -1;
}

int copyXattrs(int from, int to)
{
    char names[65536];
    ssize_t len = flistxattr(from, names, sizeof names);

    if (len < 0)
        return errno == ENOTSUP ? 0 : -1;
    for (const char *name = names; name < names + len; name += strlen(name) + 1)
        if (giveXattr(from, to, name) == -1)
            return -1;
    return 0;
}
#else
int openingsOf(pid_t, int)
{
    return -1;
}

int dieWithParent(pid_t)
{
    return 0;
}

int growPipe(int, int)
{
    return -1;
}

int awaitPipeRoom(int, int, int)
{
    return 1;
}

int pipeGrown(int)
{
    return 0;
}

ssize_t spliceToPipe(int, off_t *, int, size_t)
{
    errno = ENOSYS;
    return -1;
}

ssize_t copyRange(int, int, size_t)
{
    errno = ENOSYS;
    return -1;
}

int pathOf(int, char *, size_t)
{
    return -1;
}

int descriptorPath(int, char *, size_t)
{
    return -1;
}

int openDirectory(const char *path)
{
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int copyXattrs(int, int)
{
    return 0;
}
#endif

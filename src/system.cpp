/*
 * Wraps kernel calls behind plain functions that report failure by return value, so that callers
 * can fall back when a call cannot be made. On Linux the work goes through splice, fcntl, prctl,
 * xattr calls and the /proc tree; the other branch either does the job with portable calls, fails,
 * or returns a harmless 0. The pieces build on one another: signalling a tree relies on the walk
 * that lists it, and naming an unnamed file relies on its descriptor's /proc path.
 */
#include "system.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int cannotMove(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EXDEV;
}

#if VELL_LINUX
#include <csignal>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

int growPipe(int fd, int size)
{
    // A descriptor that is no pipe gives -1 here, which skips the loop and is returned. From 65536
    // with size 1048576, refusals lead to tries of 524288, 262144 and 131072; want > now then ends
    // the loop, so a pipe is never shrunk.
    int now = fcntl(fd, F_GETPIPE_SZ);

    // Above pipe-max-size, or the user's share of pipe pages, the request
    // is refused with EPERM: ask for less until it fits.  Any other refusal
    // leaves the pipe as it is.
    for (int want = size; now != -1 && want > now; want /= 2)
        if (fcntl(fd, F_SETPIPE_SZ, want) != -1 || errno != EPERM)
            break;
    return now == -1 ? -1 : fcntl(fd, F_GETPIPE_SZ);
}

int pipeGrown(int fd)
{
    // With 4096-byte pages the bound is 65536. A failed fcntl gives -1, which compares as not
    // grown.
    return fcntl(fd, F_GETPIPE_SZ) > 16 * sysconf(_SC_PAGESIZE);
}

ssize_t spliceToPipe(int inFd, off_t *off, int outFd, size_t len)
{
    loff_t at = off ? *off : 0;
    ssize_t n;

    do
        n = splice(inFd, off ? &at : nullptr, outFd, nullptr, len,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    while (n == -1 && errno == EINTR);
    // The offset goes back to the caller only after bytes moved, so a failure or end of input
    // leaves *off as it was.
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

    // readlink cuts a long path silently and adds no terminator, so a count that fills the room is
    // refused as possibly cut: with size 8, six bytes is the longest path taken. A pipe or socket
    // reads as a name without a leading slash and is refused too.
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
    // Setting may be refused for an attribute that the target already carries with the same value,
    // which counts as given. If this read fails, m is -1 and cannot equal n, so memcmp is not
    // reached.
    ssize_t m = fgetxattr(to, name, now, sizeof now);
    return m == n && memcmp(value, now, static_cast<size_t>(n)) == 0 ? 0 : -1;
}

int copyXattrs(int from, int to)
{
    char names[65536];
    ssize_t len = flistxattr(from, names, sizeof names);

    if (len < 0)
        return errno == ENOTSUP ? 0 : -1;
    // The names lie back to back, each ended by a null byte. The first that cannot be given stops
    // the walk, and those before it stay set.
    for (const char *name = names; name < names + len; name += strlen(name) + 1)
        if (giveXattr(from, to, name) == -1)
            return -1;
    return 0;
}

// The pids of a children file, each followed by a blank, appended to
// pids[n..max).  Returns the new count; a malformed or oversized number
// ends the list.  *more is set where a pid did not fit.
static int readPids(FILE *f, pid_t *pids, int n, int max, int *more)
{
    // -1 means no digit read yet, so a second blank in a row adds no pid 0.
    long pid = -1;

    for (int c; (c = getc(f)) != EOF;) {
        // The bound is checked before multiplying: the largest value let through is 214748363, and
        // 2147483639 still fits an int.
        if (c >= '0' && c <= '9' && pid < INT_MAX / 10) {
            pid = (pid < 0 ? 0 : pid * 10) + (c - '0');
        } else if (c == ' ' || c == '\n') {
            if (pid >= 0 && n < max)
                pids[n++] = static_cast<pid_t>(pid);
            else if (pid >= 0)
                *more = 1;
            pid = -1;
        } else {
            return n;
        }
    }
    // A last number with no blank after it is still taken.
    if (pid >= 0 && n < max)
        pids[n++] = static_cast<pid_t>(pid);
    else if (pid >= 0)
        *more = 1;
    return n;
}

int processesBelow(pid_t root, pid_t *pids, int max, int *more)
{
    int n = 0;

    *more = 0;
    // The array is both the result and the queue: -1 stands for root, which is not listed itself,
    // and each pid appended is later visited for its own children. A descendant that has exited
    // meanwhile is skipped; only root's failure is returned.
    for (int at = -1; at < n; at++) {
        pid_t pid = at < 0 ? root : pids[at];
        char path[64];
        (void)snprintf(path, sizeof path, "/proc/%ld/task", static_cast<long>(pid));
        DIR *tasks = opendir(path);
        if (tasks == nullptr && at < 0)
            return -1;
        while (tasks != nullptr) {
            struct dirent *t = readdir(tasks);
            if (t == nullptr)
                break;
            if (t->d_name[0] == '.')
                continue;
            char file[320];
            (void)snprintf(file, sizeof file, "/proc/%ld/task/%s/children",
                           static_cast<long>(pid), t->d_name);
            FILE *f = fopen(file, "re");
            if (f == nullptr && at < 0 && errno == ENOENT) {
                (void)closedir(tasks);
                return -1; // the kernel does not list children
            }
            if (f != nullptr) {
                n = readPids(f, pids, n, max, more);
                (void)fclose(f);
            }
        }
        if (tasks != nullptr)
            (void)closedir(tasks);
    }
    return n;
}

int signalDescendants(pid_t root, int sig)
{
    pid_t pids[MaxProcesses], sent[MaxProcesses];
    int nsent = 0;

    // A process may start another while this goes on: look again until a
    // look finds none that has not had the signal.
    for (int round = 0; round < 16; round++) {
        int more = 0;
        int n = processesBelow(root, pids, MaxProcesses, &more), fresh = 0;
        for (int i = 0; i < n; i++) {
            int had = 0;
            for (int k = 0; k < nsent && !had; k++)
                had = sent[k] == pids[i];
            // Once the record is full nothing counts as fresh, so the rounds end.
            if (had || nsent == MaxProcesses)
                continue;
            (void)kill(pids[i], sig);
            sent[nsent++] = pids[i];
            fresh++;
        }
        if (fresh == 0)
            break;
    }
    return nsent;
}

int dieWithParent(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1)
        return -1;
    // The parent may have died before the setting took: then it is not
    // the parent any more.
    return getppid() == parent ? 0 : -1;
}

int becomeSubreaper()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1);
}

int nameProcess(const char *name)
{
    return prctl(PR_SET_NAME, name);
}

int reserveSpace(int fd, int size)
{
    // The space set aside beyond the end: nothing to take back after.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return -1;
    int rc = posix_fallocate(fd, 0, size);
    // posix_fallocate returns its error instead of setting errno.
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // posix_fallocate has lengthened the file, so it is cut back to empty; fd must hold nothing
    // worth keeping.
    return ftruncate(fd, 0);
}

int openUnnamed(const char *dir)
{
    return open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

int linkUnnamed(int fd, const char *path)
{
    char self[64];

    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0)
        return 0;
    // AT_EMPTY_PATH wants CAP_DAC_READ_SEARCH (ENOENT without it): the
    // descriptor's link in /proc serves any user (linkat(2)).
    if (errno != ENOENT || descriptorPath(fd, self, sizeof self) == -1)
        return -1;
    // Without AT_SYMLINK_FOLLOW the link would be made to the /proc symlink itself, not to the
    // file.
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

void closeAllBut(const int *keep, int n)
{
    // The ranges between the descriptors kept, each in one call.
    for (unsigned from = 3;;) {
        // Finds the lowest kept descriptor not yet passed, so keep may be unsorted, repeat itself
        // or hold -1. Keeping 7 and 4 closes 3, then 5 to 6, then everything from 8.
        unsigned next = ~0U;
        for (int i = 0; i < n; i++)
            if (keep[i] >= 0 && static_cast<unsigned>(keep[i]) >= from &&
                static_cast<unsigned>(keep[i]) < next)
                next = static_cast<unsigned>(keep[i]);
        if (next > from && syscall(SYS_close_range, from, next - 1, 0) == -1)
            for (unsigned fd = from; fd < next && fd < 1024; fd++)
                (void)close(static_cast<int>(fd));
        if (next == ~0U)
            return;
        from = next + 1;
    }
}
#else
int growPipe(int, int)
{
    return -1;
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

int processesBelow(pid_t, pid_t *, int, int *)
{
    // *more is not written here, so it means something only after a count.
    errno = ENOSYS;
    return -1;
}

int signalDescendants(pid_t, int)
{
    return 0;
}

int dieWithParent(pid_t)
{
    // Returning 0 lets the child go on, since -1 would mean that its parent is gone.
    return 0;
}

int becomeSubreaper()
{
    errno = ENOSYS;
    return -1;
}

int nameProcess(const char *)
{
    errno = ENOSYS;
    return -1;
}

int reserveSpace(int fd, int size)
{
    int rc = posix_fallocate(fd, 0, size);

    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return ftruncate(fd, 0);
}

int openUnnamed(const char *)
{
    errno = ENOSYS;
    return -1;
}

int linkUnnamed(int, const char *)
{
    errno = ENOSYS;
    return -1;
}

void closeAllBut(const int *keep, int n)
{
    long max = sysconf(_SC_OPEN_MAX);

    for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 1024); fd++) {
        int kept = 0;
        for (int i = 0; i < n; i++)
            kept = kept || keep[i] == fd;
        if (!kept)
            (void)close(fd);
    }
}
#endif

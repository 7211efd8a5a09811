#include "watch.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system.hpp"

void noteGap(Watch *w, int gap, int err)
{
    for (int bit = 0; bit < 8; bit++)
        if ((gap & (1 << bit)) && !(w->gaps & (1 << bit)))
            w->gapErr[bit] = err;
    w->gaps |= gap;
}

int changeFd(const Watch *w)
{
    return w->ino;
}

#if VELL_LINUX
#include <dirent.h>
#include <linux/kcmp.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/syscall.h>

int openWatch(Watch *w)
{
    w->ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (w->ino == -1)
        return -1;
    // Unprivileged since Linux 5.13, for marks on files named by handle;
    // refused before (EPERM), and past a user's groups (EMFILE).
    w->fan = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_NONBLOCK,
                           O_RDONLY);
    if (w->fan == -1)
        noteGap(w, GapNoOpeners, errno);
    return 0;
}

static uint32_t maskOf(int reads, int links)
{
    return IN_OPEN | IN_CLOSE_NOWRITE | (reads ? IN_ACCESS : 0) | (links ? IN_ATTRIB : 0);
}

// Asks for a handle that only identifies, as fanotify reports it, where a
// file system cannot give one to open files by (overlayfs): Linux 6.5.
#ifndef AT_HANDLE_FID
#define AT_HANDLE_FID 0x200
#endif

// The handle of what node has open: the one an export gives, else the
// one that only identifies; fanotify names the file by the same encoding.
static int idOf(int node, FileId *id)
{
    alignas(struct file_handle) unsigned char
        store[sizeof(struct file_handle) + sizeof id->bytes];
    auto *fh = reinterpret_cast<struct file_handle *>(store);
    int mount, got = -1;

    static const int tries[] = {AT_EMPTY_PATH, AT_EMPTY_PATH | AT_HANDLE_FID};

    for (int flags : tries) {
        fh->handle_bytes = sizeof id->bytes;
        got = name_to_handle_at(node, "", fh, &mount, flags);
        if (got == 0 || (errno != EOPNOTSUPP && errno != EINVAL))
            break;
    }
    if (got == -1 || fh->handle_bytes > sizeof id->bytes)
        return -1;
    id->type = fh->handle_type;
    id->len = fh->handle_bytes;
    memcpy(id->bytes, store + sizeof(struct file_handle), id->len);
    return 0;
}

int watchFifo(Watch *w, Marks *m, int node, int reads, int links)
{
    char self[64];

    m->wd = -1;
    m->fanned = 0;
    if (w->ino == -1) {
        errno = ENOSYS;
        return -1;
    }
    // The descriptor's own path names the very inode node has open,
    // whatever the FIFO's name is by now.
    if (descriptorPath(node, self, sizeof self) == -1) {
        errno = ENOSYS;
        return -1;
    }
    m->wd = inotify_add_watch(w->ino, self, maskOf(reads, links));
    if (m->wd == -1)
        return -1;
    // A descriptor opened with O_PATH names no file to fanotify_mark; its
    // path does.  What cannot be had is a gap of the watch, never a quiet
    // loss of what it tells.
    if (w->fan == -1)
        return 0;
    if (idOf(node, &m->id) == -1) {
        noteGap(w, GapNoHandle, errno);
        return 0;
    }
    if (fanotify_mark(w->fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, self) == -1) {
        noteGap(w, GapNoMark, errno);
        return 0;
    }
    m->fanned = 1;
    return 0;
}

int watchReads(Watch *w, const Marks *m, int node, int reads, int links)
{
    char self[64];

    if (m->wd == -1 || descriptorPath(node, self, sizeof self) == -1)
        return -1;
    // The same inode: its watch keeps its number and takes the new mask.
    return inotify_add_watch(w->ino, self, maskOf(reads, links)) == m->wd ? 0 : -1;
}

void unwatchFifo(Watch *w, Marks *m, int node)
{
    char self[64];

    // The kernel answers a removal with IN_IGNORED, which nextChange skips.
    if (m->wd != -1)
        (void)inotify_rm_watch(w->ino, m->wd);
    if (m->fanned && descriptorPath(node, self, sizeof self) == 0)
        (void)fanotify_mark(w->fan, FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD, self);
    m->wd = -1;
    m->fanned = 0;
}

int nextChange(Watch *w, int *wd)
{
    for (;;) {
        if (w->at >= w->len) {
            ssize_t n;
            while ((n = read(w->ino, w->buf, sizeof w->buf)) == -1 && errno == EINTR)
                continue;
            if (n == -1 && errno == EAGAIN)
                return 0;
            if (n <= 0)
                return n == 0 ? 0 : -1;
            w->len = static_cast<int>(n);
            w->at = 0;
        }
        int r = parseChange(w->buf, w->len, &w->at, wd);
        if (r == -1)
            w->at = w->len; // the rest cannot be told apart
        if (r != 0)
            return r;
    }
}

int nextOpener(Watch *w, FanEvent *e)
{
    if (w->fan == -1)
        return 0;
    if (w->fanAt >= w->fanLen) {
        ssize_t n;
        while ((n = read(w->fan, w->fanBuf, sizeof w->fanBuf)) == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return errno == EAGAIN ? 0 : -1;
        w->fanLen = static_cast<int>(n);
        w->fanAt = 0;
    }
    int r = parseFanEvent(w->fanBuf, w->fanLen, &w->fanAt, getpid(), e);
    if (r == -1)
        w->fanAt = w->fanLen; // the rest cannot be told apart
    if (r == 1 && e->overflow) {
        errno = EOVERFLOW;
        return -1;
    }
    return r;
}

// ---- The consumer's openings, as the process table shows them.

// Whether the descriptors a of process pa and b of process pb are one
// opening: 1 or 0, -1 where that cannot be asked (kcmp denied, as a
// seccomp filter or the lack of ptrace access does, or not built).  A
// descriptor or process gone meanwhile holds nothing: 0.
static int sameOpening(pid_t pa, int a, pid_t pb, int b)
{
    long r = syscall(SYS_kcmp, pa, pb, KCMP_FILE, a, b);

    // Above 0 orders two openings that differ; -1 is a failure.
    if (r >= 0)
        return r == 0;
    return errno == EBADF || errno == ESRCH ? 0 : -1;
}

int openingsBelow(pid_t root, int fd)
{
    pid_t pids[MaxProcesses];
    struct stat want, st;
    int more = 0;
    int n = fstat(fd, &want) == -1 ? -1 : processesBelow(root, pids, MaxProcesses, &more);
    // Processes past the table's room hide what they hold: no count.
    if (n >= 0 && more) {
        errno = E2BIG;
        return -1;
    }
    // The openings found so far, as a process and one of its descriptors.
    pid_t holder[64];
    int held[64];
    int count = 0, blind = 0;

    for (int i = 0; i < n && !blind; i++) {
        char dir[64];
        (void)snprintf(dir, sizeof dir, "/proc/%ld/fd", static_cast<long>(pids[i]));
        DIR *d = opendir(dir);
        // A process that ended meanwhile holds nothing; one whose
        // descriptors may not be read (not dumpable, another user's) hides
        // what it holds: the count cannot be had.
        if (d == nullptr && errno != ENOENT && errno != ESRCH)
            blind = 1;
        while (struct dirent *e = d == nullptr || blind ? nullptr : readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (fstatat(dirfd(d), e->d_name, &st, 0) == -1) {
                blind = errno == EACCES || errno == EPERM;
                continue;
            }
            if (st.st_dev != want.st_dev || st.st_ino != want.st_ino)
                continue;
            int num = static_cast<int>(strtol(e->d_name, nullptr, 10));
            // Descriptors duplicated from one opening are that one opening.
            int same = 0;
            for (int k = 0; k < count && same == 0; k++)
                same = sameOpening(holder[k], held[k], pids[i], num);
            if (same == -1)
                blind = 1;
            if (same == 0 && count < 64) {
                holder[count] = pids[i];
                held[count] = num;
                count++;
            }
        }
        if (d != nullptr)
            (void)closedir(d);
    }
    return n < 0 || blind ? -1 : count;
}

#else
int openingsBelow(pid_t, int)
{
    errno = ENOSYS;
    return -1;
}

int openWatch(Watch *)
{
    errno = ENOSYS;
    return -1;
}

int watchFifo(Watch *, Marks *m, int, int, int)
{
    m->wd = -1;
    m->fanned = 0;
    errno = ENOSYS;
    return -1;
}

int watchReads(Watch *, const Marks *, int, int, int)
{
    errno = ENOSYS;
    return -1;
}

void unwatchFifo(Watch *, Marks *m, int)
{
    m->wd = -1;
    m->fanned = 0;
}

int nextChange(Watch *, int *)
{
    return 0;
}

int nextOpener(Watch *, FanEvent *)
{
    return 0;
}

#endif

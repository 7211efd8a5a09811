#include "events.hpp"

#include <cerrno>
#include <cstring>

int sameId(const FileId *a, const FileId *b)
{
    return a->len > 0 && a->type == b->type && a->len == b->len &&
           memcmp(a->bytes, b->bytes, a->len) == 0;
}

// The layouts are the kernel's ABI: fanotify(7) and inotify(7).  A
// fanotify event is its metadata, then with FAN_REPORT_FID a record of a
// header, the file system's id and a file handle; each is as long as its
// event_len says, which grows with the handle: no fixed size tells where
// the next begins.  An inotify event is its header and len bytes of name.
#ifdef __linux__
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>

int parseFanEvent(const char *buf, int len, int *at, int32_t self, FanEvent *e)
{
    struct fanotify_event_metadata m;
    int left = len - *at;

    *e = FanEvent{};
    if (left <= 0)
        return 0;
    if (left < static_cast<int>(sizeof m)) {
        errno = EPROTO;
        return -1;
    }
    const char *ev = buf + *at;
    memcpy(&m, ev, sizeof m);
    if (m.vers != FANOTIFY_METADATA_VERSION || m.event_len < sizeof m ||
        m.event_len > static_cast<unsigned>(left)) {
        errno = EPROTO;
        return -1;
    }
    *at += static_cast<int>(m.event_len);
    e->overflow = (m.mask & FAN_Q_OVERFLOW) != 0;
    e->pid = m.pid;
    // vell's own pid is reported to it whoever it is; another's may be 0.
    e->own = m.pid == self && self > 0;
    struct fanotify_event_info_fid fid;
    struct file_handle fh;
    const char *info = ev + m.metadata_len;
    const char *end = ev + m.event_len;
    if (m.metadata_len < sizeof m || info + sizeof fid + sizeof fh > end)
        return 1; // no record: the file is not known
    memcpy(&fid, info, sizeof fid);
    const char *h = info + sizeof fid;
    memcpy(&fh, h, sizeof fh);
    if (fid.hdr.info_type == FAN_EVENT_INFO_TYPE_FID &&
        fh.handle_bytes <= sizeof e->id.bytes && h + sizeof fh + fh.handle_bytes <= end &&
        info + fid.hdr.len <= end) {
        e->id.type = fh.handle_type;
        e->id.len = fh.handle_bytes;
        memcpy(e->id.bytes, h + sizeof fh, fh.handle_bytes);
    }
    return 1;
}

int parseChange(const char *buf, int len, int *at, int *wd)
{
    struct inotify_event e;

    for (;;) {
        int left = len - *at;
        if (left <= 0)
            return 0;
        if (left < static_cast<int>(sizeof e)) {
            errno = EPROTO;
            return -1;
        }
        memcpy(&e, buf + *at, sizeof e);
        if (e.len > static_cast<unsigned>(left) - sizeof e) {
            errno = EPROTO;
            return -1;
        }
        *at += static_cast<int>(sizeof e + e.len);
        if (e.mask & IN_Q_OVERFLOW) {
            *wd = -1;
            return SeenLost;
        }
        int bits = (e.mask & IN_OPEN ? SeenOpen : 0) |
                   (e.mask & IN_CLOSE_NOWRITE ? SeenReaderClose : 0) |
                   (e.mask & IN_ACCESS ? SeenRead : 0) |
                   (e.mask & IN_ATTRIB ? SeenLinks : 0);
        if (bits == 0) // the end of a watch, or a bit not asked for
            continue;
        *wd = e.wd;
        return bits;
    }
}
#else
int parseFanEvent(const char *, int, int *, int32_t, FanEvent *e)
{
    *e = FanEvent{};
    errno = ENOSYS;
    return -1;
}

int parseChange(const char *, int, int *, int *)
{
    errno = ENOSYS;
    return -1;
}
#endif

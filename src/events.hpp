// What a pipe's watch learns, as events of one type: the kernel's records
// (inotify's changes and fanotify's openers), each parsed from the bytes
// one read returned, and the facts vell's own looks find.  The parsers are
// pure, so that the rules are tested on buffers that any kernel wrote.
#ifndef VELL_EVENTS_HPP
#define VELL_EVENTS_HPP

#include <cstdint>

// What inotify tells of a FIFO, as bits: an opening (by any process, vell
// too), a reader's close, a read that took bytes, a change of its links
// (a name taken away), and events the watch had no room for.
constexpr int SeenOpen = 1;
constexpr int SeenReaderClose = 2;
constexpr int SeenRead = 4;
constexpr int SeenLinks = 8;
constexpr int SeenLost = 16;

// A file's identity as fanotify reports it.
struct FileId {
    int type = 0;
    unsigned len = 0;
    unsigned char bytes[64] = {};
};

int sameId(const FileId *a, const FileId *b);

// One fanotify event as it was read.
struct FanEvent {
    int32_t pid = 0;  // who made it: 0 where the listener may not know
    int own = 0;      // vell made it
    int overflow = 0; // the queue overflowed: events were lost
    FileId id;        // the file it names (id.len 0: none could be read)
};

// Parses the event at buf[*at] of the len bytes one read of the group
// returned, each event by its own event_len; self is vell's pid.  Returns
// 1 with *e set and *at past it, 0 at the end of the buffer, -1 with errno
// EPROTO for an event that is not whole or not of this version.
int parseFanEvent(const char *buf, int len, int *at, int32_t self, FanEvent *e);

// Parses the inotify event at buf[*at] of the len bytes one read returned:
// its Seen bits, with the watch it belongs to in *wd (-1 for SeenLost,
// which belongs to every one), *at past it.  The end of a watch tells
// nothing and is passed over.  0 at the end of the buffer, -1 with errno
// EPROTO for an event that is not whole.
int parseChange(const char *buf, int len, int *at, int *wd);

// Every kind of fact a pipe's story is told.
enum EventKind {
    Changed,       // inotify's change bits (change)
    Opened,        // fanotify's opener (opener)
    OpenersUntold, // the openers can no longer be told apart
    WatchLost,     // the watch lost events, or read one it cannot parse
    ConsumerHolds, // the consumer's processes hold count openings of it
    OldPipeMet,    // an opening met a pipe vell had let go of
    ReaderStayed,  // a reader is there that no opening told
};

struct Event {
    EventKind kind = Changed;
    int change = 0;  // Changed: Seen bits
    FanEvent opener; // Opened
    int count = 0;   // ConsumerHolds: the openings, -1 where not known
};

#endif

// Watching FIFOs, behind the guard of system.hpp (the system calls and
// the reading of what they tell, which events.hpp parses and rules.hpp judges): one
// inotify instance for the run tells each watched FIFO's openings, readers' closes, reads
// and changes of its links, in the order they came; one fanotify group, where the system
// gives one, tells the openings by other processes than vell, one event per process (a
// process's events are merged while unread, and two processes' never are).  Both are made
// once and never closed before the end, so that no close waits for the kernel to free a
// group; FIFOs are added and removed.  Where the system cannot watch, each call tells the
// caller so, and why the watch sees less than it could is kept for -v (watchGaps).  The
// kernel behaviours all this rests on are listed in kernel.hpp.
#ifndef VELL_WATCH_HPP
#define VELL_WATCH_HPP

#include <sys/types.h>

#include "events.hpp"

// The run's watch.  Its fields are the functions' below.
struct Watch {
    int ino = -1; // the inotify instance, or -1
    int fan = -1; // the fanotify group, or -1
    // Events read from the instance, and from the group, and not yet
    // handed out.
    char buf[1024];
    int len = 0;
    int at = 0;
    char fanBuf[2048];
    int fanLen = 0;
    int fanAt = 0;
    int gaps = 0;       // what it cannot see (Gap bits)
    int gapErr[8] = {}; // the errno of each, by bit
};

// What the watch cannot see in this run, as bits, each with its reason.
constexpr int GapNoWatch = 1;   // no inotify: nothing is watched
constexpr int GapNoOpeners = 2; // no fanotify group: openers not told apart
constexpr int GapNoHandle = 4;  // a FIFO's handle could not be had: its
                                // openers are not told apart
constexpr int GapNoMark = 8;    // a FIFO could not be marked for fanotify
constexpr int GapNoFid = 16;    // an event named no file: openers unknown

// Notes that the watch cannot see what gap stands for, errno err.
void noteGap(Watch *w, int gap, int err);

// One watched FIFO: where its events are told apart.
struct Marks {
    int wd = -1;    // its inotify watch, or -1
    int fanned = 0; // fanotify marks its openings
    FileId id;      // how fanotify names it
};

// Makes the watch.  Returns 0, or -1 with errno set where inotify cannot
// be had (ENOSYS where the system has none); fanotify may be missing
// alone, which a gap notes.
int openWatch(Watch *w);

// Watches the FIFO that node has open (a descriptor of any kind, one
// opened with O_PATH too): its openings and readers' closes, with reads
// its reads, with links the changes of its links.  Returns 0 with *m set,
// or -1 with errno set; fanotify's part may fail alone, leaving m->fanned
// 0.
int watchFifo(Watch *w, Marks *m, int node, int reads, int links);

// Asks for the reads of the FIFO node has open, or no longer (on 0); the
// rest of what is watched stays.  Returns 0, or -1 with errno set.
int watchReads(Watch *w, const Marks *m, int node, int reads, int links);

// Ends the watch of the FIFO node has open.  Its events still queued are
// handed out as nobody's.
void unwatchFifo(Watch *w, Marks *m, int node);

// The next inotify event, without waiting: its bits, with the watch it
// belongs to in *wd (-1 for SeenLost, which belongs to every one); 0 when
// none is there; -1 with errno set.
int nextChange(Watch *w, int *wd);

// The next fanotify event, without waiting: 1 with *e set; 0 when none
// is there; -1 with errno set (EOVERFLOW when events were lost, EPROTO
// for one that could not be parsed).
int nextOpener(Watch *w, FanEvent *e);

// The descriptor that is ready to read when inotify has an event, or -1.
int changeFd(const Watch *w);

// How many openings of the file that fd has open the descendants of root
// hold (descriptors duplicated from one opening count once; root itself
// is not looked at), or -1 where that cannot be seen: no process table, a
// process whose descriptors may not be read, or two descriptors that
// cannot be compared (kcmp denied), with errno set (ENOSYS where the
// system has no such table).  Never a count from what was not read.
int openingsBelow(pid_t root, int fd);

#endif

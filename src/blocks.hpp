// The one block loop, through which every pass of every form goes: input
// gathered into whole blocks, and each block delivered: counted, recorded
// and written, or whole blocks moved from a regular file by the kernel.
// Every write is a whole number of blocks but the last of a pass; several
// blocks go in one write only where the reader cannot see a part of one.
#ifndef VELL_BLOCKS_HPP
#define VELL_BLOCKS_HPP

#include <cstdint>

#include <sys/types.h>

#include "counts.hpp"
#include "recording.hpp"

// Input gathered into blocks.  The buffer holds cap bytes, the larger of
// the read size and the block size; [head, tail) is read and not yet taken.
// Each request ends at the next readSize boundary of the buffer, so that a
// block of a multiple of readSize fills exactly and a larger read size
// reads into all the room there is.  Its fields are the functions' below.
struct Gather {
    int fd;
    char *buf;
    int readSize;
    int blockSize;
    int cap;
    int head;
    int tail;
    int atEnd; // a read has returned end of input
};

// Sets up g to gather fd's input in buf.  Returns -1 with errno EINVAL for
// sizes the gathering cannot work with.
int gatherInit(Gather *g, int fd, char *buf, int readSize, int blockSize);

// Whether a block can be taken: a whole one, or the rest at end of input.
int blockReady(const Gather *g);

int gatherEnded(const Gather *g);

int gatherHeld(const Gather *g);

// The bytes the next block still lacks (0 when one is there).
int blockMissing(const Gather *g);

// Reads once, at most limit bytes.  Returns the count, 0 at end of input,
// or -1.  A non-blocking input is waited for.
ssize_t gatherRead(Gather *g, int limit);

// Takes up to blocks whole blocks, or the rest at the end of input; *len
// is their size.  They stay in place until the next read.
const char *takeBlocks(Gather *g, int blocks, int *len);

// What a pass ends with.
enum PassEnd {
    PassDone,        // the input ended, every block delivered; the pipe is open
    PassClosed,      // the reader closed, and what was read is all recorded
    PassCutOff,      // the reader closed after the recording had stopped
    PassWriteFailed, // a write failed (a close that is not served among them)
    PassReadFailed,  // a read failed
    PassReopened,    // the next opening came while this one's reader read on
};

// The pipe a pass feeds, as the loop sees it.  What is known of its
// openings is the driver's: the loop hears that there is news, and hands
// the pipe back through the calls below, each given the outlet; a null
// call does nothing (letGo and drop then close the end).
struct Outlet {
    int fd = -1;         // the write end; -1 once let go of
    int opening = 0;     // the opening it serves: 1 the first
    int newsFd = -1;     // readable when there is news of its openings, or -1
    int looksOnly = 0;   // the next opening is seen only by looking (nextCame)
    int nextAwaited = 0; // a next opening may come while its reader reads on
    void *of = nullptr;
    void (*takeNews)(Outlet *o) = nullptr; // takes the news in
    int (*nextCame)(Outlet *o) = nullptr;  // whether the next opening came
    void (*letGo)(Outlet *o) = nullptr;    // its reader closed, a close served
    void (*drop)(Outlet *o) = nullptr;     // the pass failed; errno kept
};

// The pipe out as a pass has seen it, for the waits that follow its
// reader as it is now.  The room is what the last look saw, less what went
// in since: the reader only adds to it.
struct PipeSeen {
    int64_t size = -1;      // -1 where it cannot be known
    int64_t room = -1;      // -1 where it cannot be known
    int seen = 0;           // room holds a look's answer
    int fresh = 0;          // and no wait came since
    int64_t lookAt = -1;    // when its unread bytes were last looked at, in us
    int64_t lookUnread = 0; // what they were then, and what went in since
    int64_t pace = 0;       // bytes its reader takes a millisecond; 0: not known
};

// One pass: from in to the pipe out.  Built by name (passOf, or field by
// field): every field but the sizes and the buffer has a default.
struct Feed {
    // What the pass is.
    int in = -1;              // the source: standard input, or the recording
    int fromInput = 0;        // in is standard input, whose bytes are counted as read
    Outlet out;               // the pipe fed
    Recording *rec = nullptr; // every block appended before it is written, or null
    int blockSize = 0;
    int readSize = 0;         // the largest read
    char *buf = nullptr;      // the larger of readSize and blockSize bytes
    int closeServed = 0;      // a reader's close ends the pass well: it is served
    int cutOffServed = 0;     // so does one after the recording stopped
    Counts *counts = nullptr; // the run's counts, kept as the pass goes

    // What it did.
    int64_t sent = 0; // bytes written to out, added to
    int missed = 0;   // out's reader closed before it had all that was read

    // The loop's own: what it has seen of the pipe out.
    PipeSeen pipe;
};

// Runs a pass.  Every failure's line is written here; the caller writes the
// line of the step that failed.  With closeServed, a reader's close lets
// go of out at once (out.letGo), and the block under
// way is read whole for the recording; a close after the recording
// stopped ends the pass as PassCutOff, or with cutOffServed as PassClosed.  A pass that
// fails lets go of out, and of the recording, which is removed.  Signals are acted on as
// it goes.
PassEnd feed(Feed *f);

#endif

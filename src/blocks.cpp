#include "blocks.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "counts.hpp"
#include "diagnostics.hpp"
#include "io.hpp"
#include "kernel.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "texts.hpp"

int gatherInit(Gather *g, int fd, char *buf, int readSize, int blockSize)
{
    int cap = readSize > blockSize ? readSize : blockSize;

    *g = Gather{fd, buf, readSize, blockSize, cap, 0, 0, 0};
    if (readSize <= 0 || blockSize <= 0 ||
        (readSize <= blockSize && blockSize % readSize != 0)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int blockReady(const Gather *g)
{
    return g->atEnd || g->tail - g->head >= g->blockSize;
}

int gatherEnded(const Gather *g)
{
    return g->atEnd;
}

int gatherHeld(const Gather *g)
{
    return g->tail - g->head;
}

int blockMissing(const Gather *g)
{
    int held = g->tail - g->head;

    return held < g->blockSize ? g->blockSize - held : 0;
}

// Standard input may have been left non-blocking by the program that shares
// it: then wait for input and read again.
static int awaitInput(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};

    int r;

    while ((r = awaitReady(&pfd, 1, -1)) == Woken)
        continue;
    return r == -1 ? -1 : 0;
}

ssize_t gatherRead(Gather *g, int limit)
{
    ssize_t got;

    if (g->tail == g->cap) { // only a part of a block is left: move it up
        memmove(g->buf, g->buf + g->head, g->tail - g->head);
        g->tail -= g->head;
        g->head = 0;
    }
    int want = g->readSize - g->tail % g->readSize;
    if (want > limit)
        want = limit;
    for (;;) {
        got = read(g->fd, g->buf + g->tail, want);
        if (got != -1 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        if (errno == EINTR)
            actOnSignals();
        else if (awaitInput(g->fd) == -1)
            return -1;
    }
    if (got > 0)
        g->tail += static_cast<int>(got);
    else if (got == 0)
        g->atEnd = 1;
    return got;
}

const char *takeBlocks(Gather *g, int blocks, int *len)
{
    const char *block = g->buf + g->head;
    int held = g->tail - g->head;
    int whole = held / g->blockSize;

    if (whole == 0)
        *len = held; // the rest, at the end of input
    else
        *len = (whole < blocks ? whole : blocks) * g->blockSize;
    g->head += *len;
    if (g->head == g->tail)
        g->head = g->tail = 0;
    return block;
}

// Each broken-pipe signal is told once, after the write that met it, so
// that its line stands before the write's.
static void tellBrokenPipes(Counts *c)
{
    int now = brokenPipes();

    for (; c->brokenTold < now; c->brokenTold++)
        printMsg(Fixed::BrokenPipe);
}

static const int64_t Page = sysconf(_SC_PAGESIZE);

// Waits paced for room: the part of the pipe that must be free before the
// next batch goes in, enough that a reader of small reads wakes vell once
// per many pages, little enough that the pipe stays nearly full.  With
// waits that sleep for the reader's pace, an eighth measured best: a third
// less CPU than a sixteenth behind sha256sum from a file, and a reader of
// 4 KiB reads kept busy (0.94 of its time, against 0.49); half had let the
// pipe swing between full and half full.  Pacing serves batches from
// PaceFrom on; a smaller pipe drains faster than one wait takes, and its
// reader would run dry.
static constexpr int64_t PaceFrom = 512L * 1024;
static constexpr int64_t PaceRoom = 8;

// The looks a paced wait may take before it takes a block's room: a
// reader that slows down is not waited for beyond its pace.
static constexpr int PaceLooks = 4;

// The shortest and the longest sleep while the room grows, in us: below
// the first a wakeup costs more than the bytes it would wait for; past the
// second, the pace is looked at again.
static constexpr int64_t SleepLeast = 50;
static constexpr int64_t SleepMost = 5000;

// The pass is done with out's end: the driver's call lets go of it, or,
// where it handed none, the end is closed; errno is kept.
static void releaseOut(Feed *f, void (*call)(Outlet *))
{
    int err = errno;

    writesWaitNoMore(f->out.fd);
    if (call != nullptr)
        call(&f->out);
    else
        (void)close(f->out.fd);
    f->out.fd = -1;
    errno = err;
}

// The driver's news of the pipe's openings, taken in.
static void takeNews(Feed *f)
{
    if (f->out.takeNews != nullptr)
        f->out.takeNews(&f->out);
}

// What a wait on the pipe found.
enum PipeNews {
    Room,       // the room asked for, or a size that cannot be known
    ReaderLeft, // no reader is left: the next write tells the broken pipe
    Reopened,   // the next opening came while the reader read on
};

// Whether the consumer has opened the FIFO for the next opening while the
// reader of this one is still there.
static int nextOpenedWhileRead(Feed *f)
{
    return f->out.fd != -1 && f->out.nextCame != nullptr && f->out.nextCame(&f->out) &&
           readerGone(f->out.fd) == 0;
}

// The room in the pipe out, in whole pages, from one look at its unread
// bytes, or -1 where it cannot be known.  Every look learns the reader's
// pace from what it took since the last look or write.  Where bytes are
// left, the reader set that pace; where the pipe was found empty, it may
// have waited for vell part of the time, so what it took is at least its
// pace, and a pace that was higher stays: a reader that speeds up is
// learned within a few looks, and never held to a pace it had before.
static int64_t lookAtRoom(Feed *f)
{
    PipeSeen *p = &f->pipe;
    int64_t unread = unreadBytes(f->out.fd), now = nowUs();

    p->seen = p->fresh = 1;
    p->room = roomIn(p->size, unread);
    if (p->room < 0)
        return -1;
    int64_t taken = p->lookUnread - unread;
    if (p->lookAt >= 0 && now > p->lookAt && taken > 0) {
        int64_t pace = taken * 1000 / (now - p->lookAt);
        if (unread > 0 || pace > p->pace)
            p->pace = pace;
    }
    p->lookAt = now;
    p->lookUnread = unread;
    return p->room;
}

// The room seen, or a look's where none was taken yet: enough to go on
// with, as the reader only adds to it.
static int64_t roomNow(Feed *f)
{
    return f->pipe.seen ? f->pipe.room : lookAtRoom(f);
}

// The room seen where nothing was waited for since the look; else a
// look's now: a wait starts from the reader as it is now, not as it was
// before a wait for input.
static int64_t roomAsItIs(Feed *f)
{
    return f->pipe.seen && f->pipe.fresh ? f->pipe.room : lookAtRoom(f);
}

// n bytes went into the pipe: they take that much of the room seen; the
// next look counts them as not taken yet and measures the reader's
// pace from now.
static void wentIn(Feed *f, int64_t n)
{
    PipeSeen *p = &f->pipe;

    // More than the room seen went in: the reader had made more, how much
    // only a look tells.
    if (p->room >= n)
        p->room -= n;
    else if (p->room >= 0)
        p->seen = 0;
    p->lookUnread += n;
    if (p->lookAt >= 0)
        p->lookAt = nowUs();
}

// How long the reader takes, at its pace, to free need more bytes, within
// SleepLeast and SleepMost, and never more than half of what the last look
// left in the pipe: a reader that speeds up is not left dry.  tick where
// its pace is not known.
static int64_t sleepFor(const Feed *f, int64_t need, int64_t tick)
{
    const PipeSeen *p = &f->pipe;

    if (need > p->lookUnread / 2)
        need = p->lookUnread / 2;
    int64_t us = p->pace > 0 ? need * 1000 / p->pace : tick;

    return us < SleepLeast ? SleepLeast : us > SleepMost ? SleepMost : us;
}

// Waits until the pipe has want bytes of room (with paced, for PaceLooks
// looks; after that, floor bytes), its reader has gone, or the next
// opening came and this reader took nothing in the grace that follows: no
// stream can serve both at once.  It sleeps as long as the reader takes,
// at its pace, to free the room asked for; a full pipe whose reader's pace
// is not known yet is waited for by the kernel, which the reader's read
// wakes.  No write has to wait part-way.  The room it saw last is the
// pass's.
static PipeNews awaitRoom(Feed *f, int64_t want, int64_t floor, int paced)
{
    struct pollfd fds[2] = {{f->out.fd, 0, 0}, {f->out.newsFd, POLLIN, 0}};
    int n = fds[1].fd != -1 ? 2 : 1;
    int64_t tick = 100, reopened = -1;

    for (int looks = 0;; looks++) {
        int64_t seen = looks > 0 ? lookAtRoom(f) : roomAsItIs(f);
        if (!paced || looks >= PaceLooks)
            want = floor;
        // A pipe known to be too small for what is asked is left to the
        // kernel.  Where the room cannot be known, the kernel's word that
        // the pipe takes a write is the room.
        int blind = seen < 0;
        if (!blind && (seen >= want || (f->pipe.size >= 0 && f->pipe.size < want)))
            return Room;
        if (blind && (fds[0].revents & POLLOUT))
            return Room;
        if (reopened < 0 && nextOpenedWhileRead(f))
            reopened = nowUs();
        if (reopened >= 0 && nowUs() - reopened >= ReopenGraceUs)
            return Reopened;
        // Where only a look can see the next opening, the wait goes in
        // sleeps.
        int kernel =
            (blind || (seen == 0 && (!paced || f->pipe.pace == 0))) && !f->out.looksOnly;
        int64_t until =
            kernel ? -1 : nowUs() + sleepFor(f, want - (blind ? 0 : seen), tick);
        if (reopened >= 0 && (until < 0 || until > reopened + ReopenGraceUs))
            until = reopened + ReopenGraceUs;
        fds[0].events = kernel || blind ? POLLOUT : 0;
        int r = awaitReady(fds, n, until);
        if (tick < SleepMost)
            tick *= 2;
        if (r == Woken)
            continue;
        if (r == -1 || (fds[0].revents & (POLLERR | POLLHUP)))
            return r == -1 ? Room : ReaderLeft;
        // A write up to the atomic size goes in whole or not at all: the
        // kernel's word that the pipe takes a write is enough to try it,
        // with no look.
        if (kernel && want <= PIPE_BUF && (fds[0].revents & POLLOUT)) {
            f->pipe.seen = 0;
            return Room;
        }
        if (n == 2 && (fds[1].revents & POLLIN))
            takeNews(f);
    }
}

// How a write or a move into the pipe ended.
enum OutEnd {
    WentIn,      // all of it
    OutClosed,   // the reader had gone (errno EPIPE)
    OutReopened, // the next opening came while the reader read on
    OutRefused,  // the system refused a move before any byte went (errno)
    OutFailed,   // errno tells
};

// Writes len bytes to the pipe, going on after a partial count, waiting
// for room where its end does not wait (vell's own openings), acting on
// signals.  Blocks of
// whole pages above the atomic size wait for room for all of len first,
// as the splice path's moves do: a write that need not wait is never seen
// half done.  A pipe that cannot hold len is left to the kernel's waits.
// *done is what went in, however the write ended.
static OutEnd writeToPipe(Feed *f, const char *buf, int len, int *done)
{
    int &off = *done;

    off = 0;

    if (len > PIPE_BUF && f->blockSize % Page == 0 && f->pipe.size >= len) {
        int64_t room = roomNow(f);
        if (room >= 0 && room < len && awaitRoom(f, len, len, 0) == Reopened)
            return OutReopened;
    }
    do {
        ssize_t n = write(f->out.fd, buf + off, len - off);
        if (n > 0) {
            off += static_cast<int>(n);
            wentIn(f, n);
            continue;
        }
        if (n == 0 && len > 0) {
            errno = EIO;
            return OutFailed;
        }
        if (n == -1 && errno == EINTR) {
            actOnSignals();
            continue;
        }
        if (n == -1 && errno == EAGAIN) {
            // A write up to the atomic size waits for room for all of it,
            // a larger one for a page.  The reader's departure is told by
            // the write that follows.
            int64_t rest = len - off, floor = rest <= PIPE_BUF ? rest : Page;
            f->pipe.fresh = 0;
            // Refused whole: less than rest is free, and the wait needs no
            // look to know it.
            if (rest <= PIPE_BUF) {
                f->pipe.seen = f->pipe.fresh = 1;
                f->pipe.room = 0;
            }
            if (awaitRoom(f, floor, floor, 0) == Reopened)
                return OutReopened;
            continue;
        }
        if (n == -1)
            return errno == EPIPE ? OutClosed : OutFailed;
    } while (off < len);
    return WentIn;
}

// How many of the held whole blocks go in one write: several only where
// the reader cannot see a part of one.  Up to the pipe's atomic size
// (PIPE_BUF) any number, as POSIX makes such a write whole.  Above it,
// blocks of whole pages in a write no larger than the pipe's room, known
// before the write: it never waits part-way, and with vell the pipe's only
// writer, every buffer it fills a whole page, no reader sees it half done.
// A second writer would break that (its opening then fails the pass as a
// share), and so would a block that is not whole pages: one per write.
static int blocksPerWrite(Feed *f, const Gather *g, int isFifo)
{
    int held = gatherHeld(g) / f->blockSize;
    int64_t k;

    if (held <= 1 || !isFifo)
        return 1;
    int atomic = 2 * f->blockSize <= PIPE_BUF;
    if (atomic)
        k = PIPE_BUF / f->blockSize;
    else if (f->blockSize % Page == 0)
        k = held;
    else
        return 1;
    // Never more than the room, so that the write need not wait; one block
    // where there is less, which then waits as one write of a block does.
    int64_t room = roomNow(f);
    if (room < 0 && !atomic)
        return 1;
    if (room >= 0 && room / f->blockSize < k)
        k = room / f->blockSize < 1 ? 1 : room / f->blockSize;
    return k < held ? static_cast<int>(k) : held;
}

// Behind a reader slower than the input, the blocks held wait for room for
// an eighth of the pipe (or for all of them) before they go, as the
// splice path's batches do: one write, and one wakeup, for many of the
// reader's reads, where each read's room would take a write of its own.
// Only a pipe of PaceFrom or more, in which several blocks go in a write.
static PipeNews awaitPacedRoom(Feed *f, const Gather *g)
{
    if (f->pipe.size < PaceFrom || f->blockSize % Page != 0)
        return Room;
    int64_t held = gatherHeld(g) / f->blockSize * static_cast<int64_t>(f->blockSize);
    int64_t want = f->pipe.size / PaceRoom;

    if (held <= f->blockSize)
        return Room;
    want -= want % f->blockSize;
    want = held < want ? held : want;
    int64_t room = roomNow(f);
    if (room < 0 || room >= want)
        return Room;
    return awaitRoom(f, want, f->blockSize, 1);
}

// What the opening fed has taken of what was recorded, as the limit counts
// it: the recording less what is still in the pipe; -1 once it has closed,
// when what was read before is recorded whatever its size.
static int64_t takenOfRecording(const Feed *f)
{
    if (f->out.fd == -1)
        return -1;
    if (!pastLimit(f->rec, f->rec->size))
        return f->rec->size;
    int64_t unread = unreadBytes(f->out.fd);
    return unread > 0 ? f->rec->size - unread : f->rec->size;
}

// The reader has closed, a close the pass serves, seen by a write or a
// move that met no reader, or by the wait for input: its broken-pipe
// signals are told, and its pipe let go at once, counting what it left
// unread in the pipe.  Its verdict stays with it.
static void readerClosed(Feed *f, int64_t *undelivered)
{
    int64_t left = unreadBytes(f->out.fd);

    tellBrokenPipes(f->counts);
    *undelivered += left < 0 ? 1 : left;
    // What the opening took decides, counted exactly at its close: the
    // recording less what never reached the reader.  A count that cannot
    // be read is taken as the most it could be.
    if (f->rec != nullptr && !f->rec->stopped &&
        pastLimit(f->rec, left < 0 ? f->rec->size : f->rec->size - *undelivered))
        stopRecording(f->rec, 0);
    releaseOut(f, f->out.letGo);
}

// Whether a read of fd can wait for input, so that the reader's close must
// be watched for while it does.  Files and disks never keep a read waiting.
static int readsMayWait(int fd)
{
    struct stat st;

    return fstat(fd, &st) == -1 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// What a wait for input found.
enum InputNews { InputReady, InputReaderGone, InputFailed };

// Waits for input or, where the close is served, the reader's close; the
// driver's news is taken in as it comes (a reopening is judged where the
// pipe waits for its reader).  *avail is then what can be read without
// another wait (at least 1).
static InputNews awaitInputOrClose(Feed *f, int64_t *avail)
{
    struct pollfd fds[3] = {
        {f->in, POLLIN, 0}, {f->out.newsFd, POLLIN, 0}, {f->out.fd, 0, 0}};
    int n = f->closeServed ? 3 : 2;

    if (fds[1].fd == -1)
        fds[1].events = 0;
    for (;;) {
        int r = awaitReady(fds, n, -1);
        if (r == Woken)
            continue;
        if (r == -1)
            return InputFailed;
        if (n == 3 && (fds[2].revents & POLLERR))
            return InputReaderGone;
        if (fds[1].revents & POLLIN)
            takeNews(f);
        if (fds[0].revents) {
            f->pipe.fresh = 0; // the reader went on while input was awaited
            int queued = 0;
            *avail = ioctl(f->in, FIONREAD, &queued) == 0 && queued > 0 ? queued : 1;
            return InputReady;
        }
    }
}

// The line of a read that failed, and the pass's end.
static PassEnd readFailed(Feed *f)
{
    printError(1, Fixed::CantRead);
    if (f->fromInput)
        noteCause(errno, "reading standard input failed");
    else
        noteCause(errno, "reading the recording failed");
    return PassReadFailed;
}

// The line of a write to the pipe that failed, and the pass's end.
static PassEnd writeFailed(Feed *f)
{
    int err = errno;

    tellBrokenPipes(f->counts);
    errno = err;
    if (f->rec != nullptr && f->fromInput)
        printErrorf(1, Fixed::UnexpectedClose, f->out.opening);
    else
        printError(1, Fixed::CantWrite);
    noteCause(err, "writing to the FIFO failed");
    return PassWriteFailed;
}

// The counts of the run, kept as the pass goes.
static void count(const Feed *f, int64_t readNow, int64_t sentNow)
{
    Counts *c = f->counts;

    if (f->fromInput)
        c->read += readNow;
    c->delivered += sentNow;
    c->recorded = f->rec != nullptr ? f->rec->size : c->recorded;
}

// The end of a pass whose reader closed: served, or, once the recording
// had stopped, cut off.
static PassEnd closedEnd(const Feed *f)
{
    return f->rec != nullptr && f->rec->stopped && !f->cutOffServed ? PassCutOff
                                                                    : PassClosed;
}

// The read and write path: every pass that cannot splice, into a FIFO
// or, where isFifo is 0, something else.
static PassEnd copyBlocks(Feed *f, int isFifo)
{
    Gather g;
    int64_t undelivered = 0; // bytes taken after the reader's close
    int64_t avail = readsMayWait(f->in) ? 0 : INT64_MAX;

    if (gatherInit(&g, f->in, f->buf, f->readSize, f->blockSize) == -1) {
        printErrorf(1, "Can't gather blocks of %d bytes from reads of %d bytes",
                    f->blockSize, f->readSize);
        return PassReadFailed;
    }
    do {
        writesWaitAgain();
        actOnSignals();
        while (!blockReady(&g)) {
            // Wait for input, or the reader's close, once per batch: what
            // the wait finds there is read without another.  Once the
            // reader has gone, the block under way is completed for the
            // recording.
            if (f->out.fd != -1 && avail <= 0) {
                InputNews news = awaitInputOrClose(f, &avail);
                if (news == InputFailed)
                    return readFailed(f);
                if (news == InputReaderGone) {
                    readerClosed(f, &undelivered);
                    if (f->rec != nullptr && f->rec->stopped)
                        break;
                    continue;
                }
            }
            ssize_t got = gatherRead(&g, f->out.fd == -1 ? blockMissing(&g) : INT_MAX);
            if (got == -1)
                return readFailed(f);
            avail -= got;
            count(f, got, 0);
        }
        int len;
        if (f->out.fd != -1 && isFifo && awaitPacedRoom(f, &g) == Reopened)
            return PassReopened;
        int blocks = f->out.fd == -1 ? 1 : blocksPerWrite(f, &g, isFifo);
        const char *block = takeBlocks(&g, blocks, &len);
        // A recording that has stopped takes nothing more: no count for it.
        if (f->rec != nullptr && !f->rec->stopped)
            appendRecording(f->rec, block, len, takenOfRecording(f));
        if (f->out.fd == -1) {
            undelivered += len;
        } else {
            // What went in of a block that failed part-way is not counted as
            // sent, as only whole blocks are; it did reach the pipe, and the
            // limit counts it as taken, or as left there.
            int done;
            OutEnd w = writeToPipe(f, block, len, &done);
            if (w == OutReopened)
                return PassReopened;
            if (w == OutClosed && f->closeServed) {
                undelivered += len - done;
                readerClosed(f, &undelivered);
            } else if (w != WentIn) {
                return writeFailed(f);
            } else {
                f->sent += len;
                count(f, 0, len);
            }
        }
        count(f, 0, 0);
    } while (!gatherEnded(&g) &&
             !(f->out.fd == -1 && (gatherHeld(&g) == 0 || (f->rec && f->rec->stopped))));
    if (f->out.fd != -1)
        return PassDone;
    // The reader may have closed after it had everything: a close seen while
    // input was awaited, and then the end of the input.
    f->missed = undelivered > 0 || !gatherEnded(&g) || gatherHeld(&g) != 0;
    return closedEnd(f);
}

// The bytes one move may take from the file in into the pipe out: whole
// blocks, at most readSize, at most what the pipe holds (asked to hold a
// batch above its size).  0 when the pass must read and write instead: the
// input is no regular file at a page-aligned position, a block is not a
// whole number of pages, or readSize is below one block.
static int spliceBatch(Feed *f)
{
    struct stat st;
    off_t at;

    if (Page <= 0 || f->blockSize % Page != 0 || f->readSize < f->blockSize ||
        fstat(f->in, &st) == -1 || !S_ISREG(st.st_mode) ||
        (at = lseek(f->in, 0, SEEK_CUR)) == -1 || at % Page != 0)
        return 0;
    int batch = f->readSize - f->readSize % f->blockSize;
    int size = growPipe(f->out.fd, batch);
    if (size == -1)
        return 0;
    f->pipe.size = size;
    if (size < batch)
        batch = size < f->blockSize ? f->blockSize : size - size % f->blockSize;
    return batch;
}

// Whether the file inFd is read to its end at *off or, with off null, at
// its position.
static int atEnd(int inFd, const off_t *off)
{
    struct stat st;
    off_t at = off ? *off : lseek(inFd, 0, SEEK_CUR);

    return at == -1 || fstat(inFd, &st) == -1 || at >= st.st_size;
}

// Moves len bytes of the file in, from *off (or its position), into the
// pipe, whole blocks at a time and never more than its room, so that no
// move waits part-way and a reader sees whole blocks; *moved tells how far
// it came, short of len only at the end of input.  A batch of PaceFrom or
// more waits for an eighth of itself to be free before the next move.
static OutEnd moveBatch(Feed *f, off_t *off, int64_t len, int64_t *moved)
{
    int paced = len >= PaceFrom, waited = 0;
    // A pipe that cannot hold a block is left to the kernel's own waits.
    int roomy = f->pipe.size >= f->blockSize;

    for (*moved = 0; *moved < len;) {
        int64_t want = len - *moved;
        int64_t room = roomy ? roomNow(f) : -1;
        if (room >= 0) {
            room -= room % f->blockSize;
            int pace = paced && !waited;
            if (room < want && (room < f->blockSize || (pace && room < len / PaceRoom))) {
                PipeNews news = awaitRoom(f, pace ? len / PaceRoom : f->blockSize,
                                          f->blockSize, pace);
                if (news == Reopened)
                    return OutReopened;
                waited = 1;
                if (news == Room)
                    continue;
                room = f->blockSize; // the move tells the broken pipe
            }
            want = want < room ? want : room;
        }
        ssize_t n = spliceToPipe(f->in, off, f->out.fd, static_cast<size_t>(want));
        if (n > 0) {
            *moved += n;
            wentIn(f, n);
            waited = 0;
            continue;
        }
        if (n == 0)
            return WentIn;
        if (errno == EAGAIN) {
            f->pipe.fresh = 0;
            if (awaitRoom(f, f->blockSize, f->blockSize, 0) == Reopened)
                return OutReopened;
            continue;
        }
        if (errno == EPIPE)
            return OutClosed;
        return cannotMove(errno) && *moved == 0 ? OutRefused : OutFailed;
    }
    return WentIn;
}

// Refused is what splicePass returns when the system refused the pass's
// first move: nothing has been moved, and the pass reads and writes.
static constexpr int SpliceRefused = -1;

// The splice path, from a regular file.  Every batch is first appended to
// the recording (in the kernel, or through buf), and a reader's close then
// finds all that was taken from the input recorded, some not sent.
static int splicePass(Feed *f, int batch)
{
    for (int first = 1;; first = 0) {
        actOnSignals();
        int64_t want = batch, moved;
        off_t at = -1;
        int recording = f->rec != nullptr && !f->rec->stopped;
        if (recording && appendRange(f->rec, f->in, takenOfRecording(f), f->blockSize,
                                     f->buf, &at, &want) == -1)
            return readFailed(f);
        // A recording that refused the batch before any of it was read has
        // stopped: the input goes on, now without it.  Only a move tells
        // the end of the input.
        if (recording && f->rec->stopped && want == 0)
            continue;
        OutEnd m = moveBatch(f, at >= 0 ? &at : nullptr, want, &moved);
        int err = errno;
        if (m == OutRefused && first) {
            if (at >= 0 && takeBack(f->rec, f->in, at, want) == -1) {
                printError(1, Fixed::CantRecord);
                return PassWriteFailed;
            }
            return SpliceRefused;
        }
        int64_t whole = m == WentIn ? moved : moved - moved % f->blockSize;
        f->sent += whole;
        count(f, at >= 0 ? want : moved, whole);
        if (m == OutReopened)
            return PassReopened;
        if (m == OutClosed && f->closeServed) {
            // What was recorded of the batch and never moved.
            int64_t undelivered = at >= 0 ? want - moved : 0;
            readerClosed(f, &undelivered);
            f->missed = 1; // everything taken is recorded, some not sent
            return closedEnd(f);
        }
        if (m != WentIn) {
            errno = err;
            if (m == OutClosed)
                return writeFailed(f);
            // A move fails on its input (the file's read) or its output.
            return atEnd(f->in, at >= 0 ? &at : nullptr) ? writeFailed(f) : readFailed(f);
        }
        // A short move, or nothing left to record: the input has ended.
        if (moved < want || want == 0)
            return PassDone;
    }
}

// The pass by the way it can take: the kernel's moves from a file where
// they can be made, else reads and writes.
static PassEnd passByEither(Feed *f)
{
    // A pipe that holds a block takes each write whole, and one that holds
    // a read keeps its reader busy while the next is taken; as near as the
    // system allows, and never a failure.  Where it cannot hold a block,
    // the writes go in the kernel's parts.
    f->pipe.size =
        growPipe(f->out.fd, f->readSize > f->blockSize ? f->readSize : f->blockSize);
    int batch = spliceBatch(f);
    if (batch > 0) {
        int r = splicePass(f, batch);
        if (r != SpliceRefused)
            return static_cast<PassEnd>(r);
    }
    // Where no next opening can come while the reader reads on, a full
    // pipe is waited for in the write, as a blocking write waits: nothing
    // but a signal or the reader ends that wait, and the signal ends the
    // write.  Elsewhere the pass waits for room, so as to see the next
    // opening.  A pipe whose flags cannot be changed is waited for so too.
    struct stat st;
    int isFifo = fstat(f->out.fd, &st) == 0 && S_ISFIFO(st.st_mode);
    if (isFifo && !f->out.nextAwaited && !f->out.looksOnly)
        (void)writesWaitIn(f->out.fd); // -1: its writes do not wait
    PassEnd e = copyBlocks(f, isFifo);
    writesWaitNoMore(f->out.fd);
    return e;
}

// A failed pass lets go of the pipe and of the recording, whose name goes.
PassEnd feed(Feed *f)
{
    f->counts->opening = f->out.opening;
    PassEnd e = passByEither(f);
    // A close after the recording stopped leaves it of no use, served or not.
    int cutOff = e == PassCutOff || (e == PassClosed && f->rec && f->rec->stopped);
    if (e == PassWriteFailed || e == PassReadFailed || e == PassReopened || cutOff) {
        if (f->out.fd != -1)
            releaseOut(f, f->out.drop);
        if (f->rec != nullptr)
            discardRecording(f->rec);
    }
    return e;
}

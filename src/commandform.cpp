#include "commandform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "diagnostics.hpp"
#include "openings.hpp"
#include "serving.hpp"
#include "signals.hpp"
#include "temps.hpp"
#include "texts.hpp"

// ---- The private FIFOs.

// Each made as "next" in the private directory, and renamed to the name
// the consumer opens, "fifo", which is removed when it goes.
static int makePrivate(Spare *n, int)
{
    (void)snprintf(n->tmp, sizeof n->tmp, "next");
    if (tempPath(TempNextFifo, n->place->dir, n->tmp) == -1 ||
        makeTempFifo(TempNextFifo) == -1 ||
        fstatat(n->place->dirFd, n->tmp, &n->id, AT_SYMLINK_NOFOLLOW) == -1)
        return -1;
    return 0;
}

static int givePrivate(Spare *)
{
    return renameTemp(TempNextFifo, TempFifo);
}

static void takePrivate(Watcher *, Spare *)
{
    removeTemp(TempFifo);
}

static const SpareWays PrivateFifo = {makePrivate, givePrivate, takePrivate};

[[noreturn]] static void privateFifoFailed(const Run *r)
{
    fatal(1, "Can't make a private FIFO in %s",
          r->place.dir[0] ? r->place.dir : tmpDir());
}

// Makes the private FIFO that opening which reaches, held and watched
// where the system can, and gives the keeper a copy of its write end; it
// is named when the opening before it comes.  Without the first nothing
// is served; without a later one, no opening from it on (r->unmade).
static void prepareFifo(Run *r, int which)
{
    Spare *n = &r->spares[which & 1];

    r->prepared = nullptr;
    if (makeSpare(&r->watcher, n, &PrivateFifo, &r->place, -1, which, 1) == -1) {
        if (which == 1)
            privateFifoFailed(r);
        r->unmade = errno;
        dropSpare(&r->watcher, n);
        return;
    }
    keepCopy(&r->keeper, which, n->pipe.fd);
    r->prepared = n;
}

// The FIFO prepared takes the name: the next opening reaches it.  Where
// none could be made, the name goes instead, so that a reopening fails at
// once in the consumer's own words and never joins the pipe being fed.
static void nameFifo(Run *r)
{
    Spare *n = r->prepared;

    r->prepared = nullptr;
    r->next = nullptr;
    if (n == nullptr && r->unmade != 0) {
        removeTemp(TempFifo);
        if (trailShown())
            say("no further opening is served: a FIFO for it can't be made in %s (%s); "
                "a reopening fails",
                r->place.dir, strerror(r->unmade));
        return;
    }
    if (n == nullptr)
        return;
    if (giveName(n) == -1)
        privateFifoFailed(r);
    r->next = n;
}

// ---- The end of serving.

// A reopening that nothing serves: the run fails, and its reader, held on
// the write end by the keeper, never sees an end of file.
[[noreturn]] static void refuseReopening(Run *r, Spare *n, const char *why)
{
    if (n->hold == -1 && n->pipe.fd != -1)
        keepCopy(&r->keeper, n->pipe.opening, n->pipe.fd);
    dropSpare(&r->watcher, n);
    printErrorf(0, "Can't serve a reopening: %s", why);
    noteCause(0, "can't serve a reopening: %s", why);
    errorExit(1);
}

// Where openings cannot be watched, the name cannot go safely: an opening
// under way would wait for ever on a FIFO without a name.  It stays, and
// vell's own opening of it waits with the consumer: the consumer's end
// ends the wait, an opening is refused.
static void refuseUntilEnd(Run *r, Spare *n, const char *why)
{
    for (;;) {
        int fd = openFifo(r->name, -1, r->keeper.sock);
        if (fd >= 0) {
            n->pipe.fd = fd;
            refuseReopening(r, n, why);
        }
        if (fd == -1)
            fatal(1, Fixed::CantOpen, n->pipe.opening, r->name);
        if (consumerEnded(&r->keeper))
            return;
    }
}

// No further opening can be served: the name goes, so that a reopening
// fails at once in the consumer's own words.  One that had found it
// already is one that nothing serves: the run fails.
static void stopServing(Run *r, const char *why)
{
    Spare *n = r->next;

    r->next = nullptr;
    if (n == nullptr)
        return;
    if (trailShown())
        say("no further opening is served: %s; a reopening fails", why);
    // Where openings cannot be watched, a reopening is refused, and the
    // name stays; elsewhere it goes.
    if (n->hold == -1) {
        refuseUntilEnd(r, n, why);
    } else {
        (void)snprintf(r->unserved, sizeof r->unserved, "%s", why);
        if (unnameSpare(&r->watcher, n, r->name, 1))
            refuseReopening(r, n, why);
    }
    dropSpare(&r->watcher, n);
}

// The consumer's end: its status.  What vell still holds and watches goes
// first: the keeper outlives vell a moment, and nothing of the run's may
// stay marked in it.
static int consumersEnd(Run *r)
{
    int status = awaitConsumer(&r->keeper);

    r->next = nullptr;
    for (Spare &n : r->spares)
        dropSpare(&r->watcher, &n);
    // Without a watch, vell knows of an opening only by its own open of the
    // FIFO, which a consumer that opens without waiting for a writer and
    // ends at once can slip past.
    if (r->opening == 0 && (status != 0 || r->o.verbose) && haveWatch(&r->watcher))
        say("the consumer ended (status %d) before it opened the FIFO", status);
    else if (r->opening == 0 && (status != 0 || r->o.verbose))
        say("the consumer ended (status %d) before vell could open the FIFO for it",
            status);
    // A consumer that failed on the vanished name says so in its own
    // words, which do not say why it vanished.
    else if (status != 0 && r->unserved[0] != '\0' && !trailShown())
        say("the consumer ended (status %d) after vell removed the FIFO's name: %s",
            status, r->unserved);
    return status;
}

// No reopening came within -w: the name went, and the consumer's end is
// the run's.
static int noReopening(Run *r)
{
    if (trailShown())
        say("no further opening is served: no reopening within %d s; a reopening fails",
            r->o.reopenWait);
    (void)snprintf(r->unserved, sizeof r->unserved, "no reopening came within %d s (-w)",
                   r->o.reopenWait);
    return consumersEnd(r);
}

// ---- The openings.

// How a wait for the next opening ends.
enum Awaited { Came, NoneCame, ConsumerGone };

// Waits for the next opening: within -t for the first, within -w for a
// later one where -w is given, else without end, and until the consumer
// ends.  An opening that comes as the wait runs out is served: the name
// goes first, and one that had found it completes.
static Awaited awaitNext(Run *r)
{
    int which = r->opening + 1;
    int seconds = which == 1 ? r->o.openWait : r->o.reopenWait;
    int64_t deadline = seconds > 0 ? secondsFromNow(seconds) : -1;
    Spare *n = r->next;
    OpeningWait w;

    if (n == nullptr)
        return ConsumerGone;
    // The keeper's news that is not the consumer's end leaves the wait on.
    do
        w = awaitOpening(&r->watcher, n, r->name, deadline, r->keeper.sock);
    while (w == WaitStopped && !consumerEnded(&r->keeper));
    if (w == WaitFailed)
        fatal(1, Fixed::CantOpen, which, r->name);
    if (w == OpeningLate && n->hold == -1 && which > 1) {
        char why[64];
        (void)snprintf(why, sizeof why, "no reopening within %d s", seconds);
        stopServing(r, why); // where openings cannot be watched, refused
        return ConsumerGone;
    }
    if (w == WaitStopped || w == OpeningLate) {
        r->next = nullptr;
        // An opening under way is waited for unless the consumer has ended.
        int late = unnameSpare(&r->watcher, n, r->name, w == OpeningLate);
        if (!late || w == WaitStopped) {
            dropSpare(&r->watcher, n);
            return w == WaitStopped ? ConsumerGone : NoneCame;
        }
    }
    // Where nothing was held, vell's own opening was the wait: the keeper
    // gets a copy of that write end.
    int ownOpening = n->hold == -1;
    takeOpening(n);
    r->pipe = &n->pipe;
    if (ownOpening)
        keepCopy(&r->keeper, which, n->pipe.fd);
    return Came;
}

// The opening being fed, as the passes take it: the consumer's openings
// are counted at its close, and the name always goes to the next FIFO.
static Opening fed(Run *r)
{
    Opening op = openingOf(r->opening, r->pipe, &r->watcher, r->next, r->name);

    op.root = r->root;
    return op;
}

// The input has ended, recorded whole, after the opening was sent more
// than the limit: whether a reopening is served is for what this opening
// takes to say, as a close during the pass says it, never for whether the
// input ended first.  Its reader is waited for to take the rest, or close.
static void settleLimit(Run *r, int64_t sent)
{
    if (r->rec.stopped || !pastLimit(&r->rec, sent))
        return;
    int64_t unread = unreadBytes(r->pipe->fd);
    if (unread > 0 && !pastLimit(&r->rec, sent - unread)) {
        Opening op = fed(r);
        (void)awaitTaken(&r->watcher, r->pipe, op.next, op.nextPath, -1, &unread);
    }
    if (unread < 0 || pastLimit(&r->rec, sent - unread))
        stopRecording(&r->rec, 0);
}

// Feeds the opening the rest of the input, recorded while the recording
// lasts; a close is served, after the recording stopped too.
static void serveInput(Run *r)
{
    int n = r->opening;
    Opening op = fed(r);
    PassKit k = {&r->o, r->buf, &r->counts};
    Feed f = inputPass(&op, &k, &r->rec, 1);

    f.cutOffServed = 1;
    PassEnd e = feed(&f);
    if (n == 1)
        r->firstSent = f.sent;
    if (e == PassClosed) {
        tellCount(Fixed::ExpectedClose, n, f.sent);
        if (n == 1)
            printMsgf(Fixed::Recorded, static_cast<long long>(f.sent));
        failOnVerdict(n, r->pipe->verdict, InputRecorded, f.sent);
        dropCopy(&r->keeper, n);
        return;
    }
    if (e != PassDone)
        passFailed(n, &r->rec, e, InputRecorded, f.sent);
    settleLimit(r, r->rec.size);
    // The count of a first opening that had it all is told as the FIFO
    // form tells it: what was recorded, or, past the recording, written.
    if (n == 1)
        printMsgf(r->rec.stopped ? Fixed::Written : Fixed::Recorded,
                  static_cast<long long>(f.sent));
    // Judged before the keeper lets go of its copy: a stream that fails
    // never ends for the consumer, which is ended instead.
    failOnVerdict(n, letGoPipe(&r->watcher, r->pipe, r->root, 0), InputRecorded,
                  r->firstSent);
    dropCopy(&r->keeper, n);
    if (n > 1)
        tellCount(Fixed::Rest, n, f.sent);
}

// Sends the opening being fed the recording from its start.  Returns 1
// when its reader closed during it, a close served, else 0.
static int replayRecording(Run *r)
{
    Opening op = fed(r);
    PassKit k = {&r->o, r->buf, &r->counts};

    return replay(&op, &k, &r->rec, RecordingSent, 1);
}

// ---- The run.

// The keeper, which makes the private directory while vell makes the
// recording, and then the private FIFO's name.  The watch before it, so
// that the keeper holds it too.  Reached through its descriptor alone, the
// recording leaves nothing behind whatever ends vell; a TMPDIR that cannot
// hold it stops it at once: the first opening is served, and no other.
static void startKeeperAndFifo(Run *r)
{
    (void)prepareWatch(&r->watcher);
    int keep[2] = {changesFd(&r->watcher), openersFd(&r->watcher)};
    startKeeper(&r->keeper, keep, 2, r->o.count, r->o.command);
    r->root = r->keeper.pid;
    if (createUnnamedRecording(&r->rec, tmpDir()) == -1 ||
        tryRecording(&r->rec, r->o.blockSize) == -1)
        stopRecording(&r->rec, errno);
    r->rec.limit = recordingLimit(&r->o);
    const char *dir = keeperDir(&r->keeper);
    if (entryIn(dir, "fifo", &r->place) == -1 || tempPath(TempFifo, dir, "fifo") == -1)
        privateFifoFailed(r);
    r->name = tempName(TempFifo);
}

int commandForm(Run *r)
{
    // The keeper, the private FIFO for the first opening named and the one
    // for the second made, then the consumer, and its first opening
    // within -t.
    startKeeperAndFifo(r);
    prepareFifo(r, 1);
    nameFifo(r);
    prepareFifo(r, 2);
    // Where the system could watch and this run cannot, it says so; that
    // the openers of other processes are not told apart, with -v (the
    // consumer's own openings are counted all the same).
    (void)tellGaps(&r->watcher, GapNoWatch | GapNoOpeners, GapNoWatch);
    startConsumer(&r->keeper, "fifo");
    Awaited a = awaitNext(r);
    if (a == ConsumerGone)
        return consumersEnd(r);
    if (a == NoneCame) {
        printError(0, Fixed::Timeout);
        noteCause(0, "no opening of the FIFO within %d s (-t)", r->o.openWait);
        errorExit(1);
    }
    r->opening = 1;
    r->buf = allocBuffer(&r->o);

    // Every opening: the next one's FIFO takes the name at once; the
    // recording is sent again, then the rest of the input; the one after
    // is made while the next is awaited.
    for (;;) {
        nameFifo(r);
        if (r->opening == 1 || !replayRecording(r))
            serveInput(r);
        else
            dropCopy(&r->keeper, r->opening);
        char why[160];
        if (r->rec.stopped)
            stopServing(r, recordingGone(&r->rec, why, sizeof why));
        if (r->next != nullptr)
            prepareFifo(r, r->opening + 2);
        a = awaitNext(r);
        if (a == ConsumerGone)
            return consumersEnd(r);
        if (a == NoneCame)
            return noReopening(r);
        r->opening++;
    }
}

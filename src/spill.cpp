#include "spill.hpp"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks.hpp"
#include "diagnostics.hpp"
#include "io.hpp"
#include "serving.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"
#include "texts.hpp"

// The file that {} names, new, in the private directory: no one else's
// file can be taken for it.
static int makeSpill(const char *dir)
{
    if (tempPath(TempSpill, dir, "input") == -1)
        fatal(1, "Can't make the input's file in %s", dir);
    int fd = open(tempName(TempSpill),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1)
        fatal(1, "Can't make %s", tempName(TempSpill));
    noteTemp(TempSpill, 1);
    return fd;
}

[[noreturn]] static void spillFailed(int err)
{
    errno = err;
    printErrorf(1, "Can't spill the input to %s", tempName(TempSpill));
    noteCause(err, "spilling the input to %s failed", tempName(TempSpill));
    errorExit(1);
}

[[noreturn]] static void readFailed(int err)
{
    errno = err;
    printError(1, Fixed::CantRead);
    noteCause(err, "reading standard input failed");
    errorExit(1);
}

// Copies standard input to out whole: from a regular file in the kernel
// while it can, else read as the passes read it (a non-blocking input
// waited for) through buf.  Signals are acted on as it goes.  Returns the
// count.
static int64_t spillInput(int out, char *buf, int size, Counts *c)
{
    struct stat st;
    int inKernel = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
    Gather g;

    // Blocks of a byte: whatever a read brings is written at once.
    if (gatherInit(&g, STDIN_FILENO, buf, size, 1) == -1)
        readFailed(errno);
    for (int64_t total = 0;;) {
        ssize_t n;
        if (inKernel) {
            n = copyRange(STDIN_FILENO, out, 1 << 30);
            if (n == -1 && cannotMove(errno)) {
                inKernel = 0; // another file system, say: go through buf
                continue;
            }
            if (n == -1)
                spillFailed(errno); // a copy fails on its input or its output
        } else {
            n = gatherRead(&g, size);
            if (n == -1)
                readFailed(errno);
            int len;
            const char *got = takeBlocks(&g, INT_MAX, &len);
            if (writeAll(out, got, len) == -1)
                spillFailed(errno);
        }
        if (n == 0)
            return total;
        total += n;
        c->read += n;
        c->delivered += n;
        actOnSignals();
    }
}

int spillForm(Run *r)
{
    // The keeper and its private directory, the file made there, and the
    // input spilled into it whole; the file made read-only, and only then
    // the consumer, on it.
    startKeeper(&r->keeper, nullptr, 0, r->o.count, r->o.command);
    r->root = r->keeper.pid;
    int fd = makeSpill(keeperDir(&r->keeper));
    r->buf = allocBuffer(&r->o);
    r->counts.opening = 1;
    int64_t n = spillInput(fd, r->buf, r->o.readSize, &r->counts);
    if (fchmod(fd, 0400) == -1 || close(fd) == -1)
        spillFailed(errno);
    printMsgf("Bytes spilled to %s: %lld", tempName(TempSpill),
              static_cast<long long>(n));
    startConsumer(&r->keeper, "input");

    int status = awaitConsumer(&r->keeper);
    removeTemp(TempSpill);
    return status;
}

#include "spill.hpp"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// while it can, else through buf.  Signals are acted on as it goes.
// Returns the count.
static int64_t spillInput(int out, char *buf, int size, Counts *c)
{
    struct stat st;
    int inKernel = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
    int64_t total = 0;

    for (;;) {
        ssize_t n;
        if (inKernel) {
            n = copyRange(STDIN_FILENO, out, 1 << 30);
            if (n == -1 && cannotMove(errno)) {
                inKernel = 0; // another file system, say: go through buf
                continue;
            }
            if (n == -1 && errno != EINTR)
                spillFailed(errno); // a copy fails on its input or its output
        } else {
            n = read(STDIN_FILENO, buf, static_cast<size_t>(size));
            if (n == -1 && errno != EINTR)
                readFailed(errno);
            if (n > 0 && writeAll(out, buf, static_cast<int>(n)) == -1)
                spillFailed(errno);
        }
        if (n == -1) {
            actOnSignals();
            continue;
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

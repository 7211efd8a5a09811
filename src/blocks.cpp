#include "blocks.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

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

    while (poll(&pfd, 1, -1) == -1)
        if (errno != EINTR)
            return -1;
    return 0;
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
        if (errno != EINTR && awaitInput(g->fd) == -1)
            return -1;
    }
    if (got > 0)
        g->tail += static_cast<int>(got);
    else if (got == 0)
        g->atEnd = 1;
    return got;
}

const char *takeBlock(Gather *g, int *len)
{
    const char *block = g->buf + g->head;

    *len = g->tail - g->head < g->blockSize ? g->tail - g->head : g->blockSize;
    g->head += *len;
    if (g->head == g->tail)
        g->head = g->tail = 0;
    return block;
}

int writeAll(int fd, const char *buf, int len)
{
    int off = 0;

    do {
        ssize_t n = write(fd, buf + off, len - off);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return -1;
        if (n == 0 && len > 0) {
            errno = EIO;
            return -1;
        }
        off += static_cast<int>(n);
    } while (off < len);
    return 0;
}

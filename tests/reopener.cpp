// A consumer for the tests of the command form: one process that opens a
// named file `opens` times.  Every opening but the last reads `take` bytes
// and closes, then pauses; the last reads to the end.  It prints the size
// and a hash of what the last opening read, "SIZE HASH", and exits 0; an
// open or read that fails exits 2, with the reason on standard error.
// With SLOW_MS, the last opening pauses that long after each read.  With
// READ, the last opening asks for that many bytes a read (64 KiB without);
// with BLOCK too, a read of it, but the last, that is not a whole number
// of BLOCK bytes is told on standard error, and the exit is 3.  With
// EVERY, the pause of SLOW_MS comes after every EVERY-th read alone: the
// reader drains the pipe in bursts.
// Usage: vell_reopener PATH OPENS TAKE PAUSE_MS [PIDFILE [SLOW_MS [READ [BLOCK
// [EVERY]]]]]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

static int openOrExit(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        fprintf(stderr, "reopener: %s: %s\n", path, strerror(errno));
        exit(2);
    }
    return fd;
}

int main(int argc, char *argv[])
{
    // A test that fails, or is killed, leaves no reader behind: none lives
    // past the longest a test may take.
    alarm(150);
    if (argc < 5)
        return 64;
    const char *path = argv[1];
    int opens = atoi(argv[2]);
    long take = atol(argv[3]);
    long pauseMs = atol(argv[4]);
    long slowMs = argc > 6 ? atol(argv[6]) : 0;
    static char buf[1 << 20]; // a read of up to a block of 1 MiB
    size_t readSize = argc > 7 ? static_cast<size_t>(atol(argv[7])) : 65536;
    long block = argc > 8 ? atol(argv[8]) : 0;
    long every = argc > 9 ? atol(argv[9]) : 1;
    if (readSize == 0 || readSize > sizeof buf || every < 1)
        return 64;
    if (argc > 5 && argv[5][0] != '\0') {
        FILE *f = fopen(argv[5], "w");
        if (f == nullptr || fprintf(f, "%ld\n", static_cast<long>(getpid())) < 0 ||
            fclose(f) != 0)
            return 2;
    }
    for (int i = 0; i < opens - 1; i++) {
        int fd = openOrExit(path);
        for (long got = 0; got < take;) {
            long want = take - got < 65536 ? take - got : 65536;
            ssize_t n = read(fd, buf, static_cast<size_t>(want));
            if (n <= 0)
                break;
            got += n;
        }
        close(fd);
        struct timespec ts = {pauseMs / 1000, (pauseMs % 1000) * 1000000};
        nanosleep(&ts, nullptr);
    }
    int fd = openOrExit(path);
    unsigned long long hash = 1469598103934665603ull, size = 0;
    ssize_t n, last = 0;
    long reads = 0, odd = 0;
    while ((n = read(fd, buf, readSize)) > 0) {
        // A read is judged once the next shows it was not the last.
        if (block > 0 && reads > 0 && last % block != 0 && odd++ == 0)
            fprintf(stderr,
                    "reopener: read %ld took %zd bytes, not whole blocks of %ld\n", reads,
                    last, block);
        last = n;
        reads++;
        for (ssize_t i = 0; i < n; i++)
            hash = (hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
        size += static_cast<unsigned long long>(n);
        struct timespec ts = {slowMs / 1000, (slowMs % 1000) * 1000000};
        if (slowMs > 0 && reads % every == 0)
            nanosleep(&ts, nullptr);
    }
    if (n == -1) {
        fprintf(stderr, "reopener: read: %s\n", strerror(errno));
        return 2;
    }
    printf("%llu %016llx\n", size, hash);
    return odd > 0 ? 3 : 0;
}

// A reader whose pace changes: reads its standard input 4096 bytes at a
// time, pausing 1 ms after each of its first SLOW reads, and once, for
// 50 ms, when it has read STALL bytes (0: never); then writes "N bytes"
// on standard error, as dd does, so that the bench can check it.
// Usage: pacer SLOW STALL
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <time.h>
#include <unistd.h>

static void pause(long us)
{
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
        continue;
}

int main(int argc, char *argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: pacer SLOW STALL\n");
        return 2;
    }
    long slow = atol(argv[1]);
    long long stall = atoll(argv[2]), total = 0;
    static char buf[4096];
    for (long reads = 0;; reads++) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1) {
            perror("pacer: read");
            return 1;
        }
        if (n == 0)
            break;
        total += n;
        if (reads < slow)
            pause(1000);
        if (stall > 0 && total >= stall) {
            pause(50000);
            stall = 0;
        }
    }
    fprintf(stderr, "%lld bytes\n", total);
    return 0;
}

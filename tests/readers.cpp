// A consumer of several processes for the tests: forks `count` readers
// that open PATH by name, the first at a moment shared by all and each
// next GAP_US microseconds later, each reading to the end.  Each prints
// "SIZE HASH" of what it read (the reopener's digest) on a line of its
// own; the consumer exits 0 when every reader could open and read, else
// 2.  With DELAY_US, the first read of each reader waits that long after
// its opening.  Each line ends with the moment its opening returned, in
// microseconds on CLOCK_MONOTONIC ("SIZE HASH OPENED_US"): a test tells by
// it whether the reader took part in a run of vell's or came after it.
// Usage: vell_readers PATH COUNT GAP_US [DELAY_US [START_US]]
//   START_US: how long after the start the first opening comes (default 2000)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long nowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static int readOne(const char *path, long long at, long delayUs)
{
    while (nowUs() < at)
        continue; // spin, so that the openings come as close as asked
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        fprintf(stderr, "readers: %s: %s\n", path, strerror(errno));
        return 2;
    }
    long long opened = nowUs();
    if (delayUs > 0)
        usleep(static_cast<useconds_t>(delayUs));
    static char buf[1 << 16];
    unsigned long long hash = 1469598103934665603ull, size = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; i++)
            hash = (hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
        size += static_cast<unsigned long long>(n);
    }
    if (n == -1)
        return 2;
    printf("%llu %016llx %lld\n", size, hash, opened);
    return fflush(stdout) == 0 ? 0 : 2;
}

int main(int argc, char *argv[])
{
    if (argc < 4)
        return 64;
    const char *path = argv[1];
    int count = atoi(argv[2]);
    long gap = atol(argv[3]);
    long delay = argc > 4 ? atol(argv[4]) : 0;
    long start = argc > 5 ? atol(argv[5]) : 2000;
    long long at = nowUs() + start;
    // A test that fails, or is killed, leaves no reader behind: each ends
    // with this process, and none lives past the longest a test may take.
    alarm(150);
    pid_t self = getpid();
    for (int i = 0; i < count; i++) {
        pid_t pid = fork();
        if (pid == 0 && (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != self))
            _exit(2);
        if (pid == 0) {
            alarm(150);
            _exit(readOne(path, at + i * gap, delay));
        }
        if (pid == -1)
            return 2;
    }
    int status = 0, ws;
    while (wait(&ws) > 0)
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
            status = 2;
    return status;
}

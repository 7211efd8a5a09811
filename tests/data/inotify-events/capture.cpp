// The capture of the recorded inotify buffers beside it (INDEX.tsv):
// g++ -o capture capture.cpp && ./capture DIR SCENARIO > SCENARIO.bin, as
// root for overflow, with /proc/sys/fs/inotify/max_queued_events set to 4.
// Captures raw inotify buffers of FIFO scenarios, with vell's mask.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static void ms(int n) { usleep(n * 1000); }
static std::string fifo;

// Descriptors from 4 up are closed so that the child does not inherit the write end of the FIFO: a
// reader forked after main opened it would otherwise hold a writer itself and never see end of
// file.
static pid_t child(void (*f)()) { pid_t p = fork(); if (p == 0) { for (int i = 4; i < 64; i++) close(i); f(); _exit(0); } return p; }
static void readAll(int fd) { char b[4096]; while (read(fd, b, sizeof b) > 0) {} }
// Never asks for more than what is left of n, so later bytes stay in the FIFO for the next
// opening.
static void readN(int fd, int n) { char b[4096]; while (n > 0) { int r = read(fd, b, n < 4096 ? n : 4096); if (r <= 0) break; n -= r; } }

static void reader() { int fd = open(fifo.c_str(), O_RDONLY); readAll(fd); close(fd); }
static void probe() { int fd = open(fifo.c_str(), O_RDONLY); close(fd); }
static void tarlike() { int fd = open(fifo.c_str(), O_RDONLY); readN(fd, 100); close(fd); fd = open(fifo.c_str(), O_RDONLY); readAll(fd); close(fd); }
static void nothingThenAll() { int fd = open(fifo.c_str(), O_RDONLY); close(fd); ms(20); fd = open(fifo.c_str(), O_RDONLY); readAll(fd); close(fd); }
// 1000 bytes take ten reads with 2 ms after each, some 20 ms, so what main starts after 1 or 5 ms
// falls mid-stream.
static void slowReader() { int fd = open(fifo.c_str(), O_RDONLY); char b[100]; while (read(fd, b, sizeof b) > 0) ms(2); close(fd); }

static void writeSome(int w, int n) { char b[4096] = {}; while (n > 0) { int k = write(w, b, n < 4096 ? n : 4096); if (k <= 0) break; n -= k; } }

int main(int argc, char **argv)
{
    std::string dir = argv[1], scen = argv[2];
    fifo = dir + "/f";
    unlink(fifo.c_str());
    mkfifo(fifo.c_str(), 0600);
    // Non-blocking, so that the read loop at the end stops once the queue is empty.
    int ino = inotify_init1(IN_NONBLOCK);
    // Set before the first opening, or that event would be lost. Writes and writers' closes are
    // outside the mask, but a writer's open is recorded.
    int wd = inotify_add_watch(ino, fifo.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_ACCESS | IN_ATTRIB);
    if (wd < 0) { perror("watch"); return 1; }
    pid_t a = -1, b = -1;
    int w = -1;
    if (scen == "one-reader") {
        a = child(reader); ms(30);
        w = open(fifo.c_str(), O_WRONLY); writeSome(w, 8192); close(w);
    } else if (scen == "probe-before-read") {
        a = child(reader); ms(30);
        w = open(fifo.c_str(), O_WRONLY); ms(30); b = child(probe); ms(30);
        writeSome(w, 8192); close(w);
    } else if (scen == "reopen-after-read") {
        a = child(tarlike); ms(30);
        // The 50 ms let the reader close and open again; a write while no reader is there would
        // raise SIGPIPE.
        w = open(fifo.c_str(), O_WRONLY); writeSome(w, 100); ms(50); writeSome(w, 8192); close(w);
    } else if (scen == "probe-mid-stream") {
        a = child(slowReader); ms(30);
        w = open(fifo.c_str(), O_WRONLY); writeSome(w, 1000); ms(5); b = child(probe); ms(30); close(w);
    } else if (scen == "two-at-once") {
        a = child(reader); b = child(reader); ms(30);
        w = open(fifo.c_str(), O_WRONLY); ms(30); writeSome(w, 65536); close(w);
    } else if (scen == "two-a-ms-apart") {
        a = child(slowReader); ms(30);
        w = open(fifo.c_str(), O_WRONLY); writeSome(w, 1000); ms(1); b = child(slowReader); ms(30); close(w);
    } else if (scen == "nothing-then-all") {
        a = child(nothingThenAll); ms(5);
        w = open(fifo.c_str(), O_WRONLY); ms(5); close(w); // the first opening's writer
        // Blocks until the reader's second opening, 20 ms after its first close.
        w = open(fifo.c_str(), O_WRONLY); writeSome(w, 8192); close(w);
    } else if (scen == "overflow") {
        // Opening for both reading and writing does not wait on Linux, and lets each probe's open
        // return at once.
        w = open(fifo.c_str(), O_RDWR);
        // Ten opens and ten closes go unread past a queue of 4.
        for (int i = 0; i < 10; i++) { pid_t p = child(probe); waitpid(p, nullptr, 0); }
        close(w);
    } else { fprintf(stderr, "no scenario\n"); return 2; }
    // Only after w is closed, since readers run until end of file.
    if (a > 0) waitpid(a, nullptr, 0);
    if (b > 0) waitpid(b, nullptr, 0);
    ms(20);
    std::string all;
    char buf[65536];
    int n;
    while ((n = read(ino, buf, sizeof buf)) > 0) all.append(buf, n);
    fwrite(all.data(), 1, all.size(), stdout);
    return 0;
}

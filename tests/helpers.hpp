// Fixtures shared by the tests: temporary directories and FIFOs, vell run as
// a child process, readers that open and reopen a FIFO, slow writers.  Every
// wait here is bounded, so that a fault fails a test instead of hanging it.
#ifndef VELL_TESTS_HELPERS_HPP
#define VELL_TESTS_HELPERS_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vt
{

// Whether vell was built with its Linux-only code: only then does it watch
// pipes, see extended attributes, splice, and grow pipes.
#ifdef VELL_PORTABLE
constexpr bool LinuxOnly = false;
#else
constexpr bool LinuxOnly = true;
#endif

// A directory of its own, removed with everything in it.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const
    {
        return path + "/" + name;
    }
    std::vector<std::string> list() const // names of the entries
    {
        return listOf(path);
    }
    static std::vector<std::string> listOf(const std::string &dir);
    std::string path;
};

std::string makeFifo(const TempDir &dir, const std::string &name = "fifo");

// The stage of a run: a FIFO in a directory of its own, and a TMPDIR in
// another, so that what the run leaves in either can be listed.  env()
// is the environment vell gets: that TMPDIR, and the entries of more.
struct Stage {
    TempDir dir;
    TempDir tmp;
    std::string fifo = makeFifo(dir);
    std::vector<std::string> env(const std::vector<std::string> &more = {}) const;
};

// The line that ends a single pass whose reader closed before the end.
inline const char *const ReopenHint =
    "A consumer that reads a part, closes and opens the FIFO again is served by vell -f, "
    "or by vell -- command ... {}";

// Whether tool is on PATH.
bool have(const char *tool);

// The whole file at path; "" when it cannot be opened, which fails the
// test unless it may be missing.
std::string slurp(const std::string &path, bool mayBeMissing = false);
std::string pattern(size_t n, unsigned seed = 1); // deterministic bytes
std::string writeFile(const TempDir &dir, const std::string &name,
                      const std::string &data);
int openRead(const std::string &path); // O_RDONLY | O_CLOEXEC, asserts success

struct Run {
    int status = -1; // exit status, or 128 + signal when killed by one
    bool timedOut = false;
    std::string out; // standard output
    std::string err; // standard error
    // The wrapper denied kcmp, and vell said that it could not count the
    // consumer's openings (a line taken out of err).
    bool uncounted = false;
};

// Runs vell with args, standard input from stdinFd (taken over and closed)
// and extra environment entries, killing it after timeoutMs.
// Starts argv[0] (looked up on PATH) with descriptors 0, 1 and 2 taken from
// fds (-1 leaves one as it is) and SIGPIPE and the end signals (SIGINT,
// SIGTERM, SIGHUP) at their default actions.  Returns the pid, or -1.
pid_t spawn(char *const argv[], char *const envp[], const int fds[3]);

// Waits for pid, killing it once timeoutMs have passed (and setting
// *timedOut).  Returns its exit status, or 128 + the signal that ended it.
int reap(pid_t pid, int timeoutMs, bool *timedOut);

// A non-empty prefix is a command (found on PATH) that runs vell itself.
// VELL_TEST_WRAPPER, when set, is a command of words that runs every vell
// the tests start, before any prefix (strace injecting a fault, say).
Run runVell(const std::vector<std::string> &args, int stdinFd,
            const std::vector<std::string> &env = {}, int timeoutMs = 20000,
            const std::vector<std::string> &prefix = {});

// vell in the command form with tmp as its TMPDIR, and leak checks off
// (its consumer is a fork of it), timed.
struct CommandRun {
    Run run;
    long ms = 0;
};
CommandRun runCommand(const TempDir &tmp, const std::vector<std::string> &args, int in,
                      int timeoutMs = 20000, const std::vector<std::string> &prefix = {});

// The words of VELL_TEST_WRAPPER.
std::vector<std::string> wrapperPrefix();

// Milliseconds since start, on the steady clock.
long msSince(std::chrono::steady_clock::time_point start);

// The strings of store as an argv or envp: pointers into it, then null.
std::vector<char *> pointers(std::vector<std::string> &store);

// The environment with the entries of env ("NAME=value") in place of any
// of the same names.
std::vector<std::string> environWith(const std::vector<std::string> &env);

// vell as a child, started with args and extra environment entries: its
// standard input from in (taken over) or, with in -1, a pipe whose write
// end is input; standard output to out (-1: the test's); standard error on
// a pipe that awaitErr reads.  The caller reaps pid.
struct Child {
    Child(const std::vector<std::string> &args, const std::vector<std::string> &env,
          int in = -1, int out = -1);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // Reads standard error until it holds text, within a bound.
    bool awaitErr(const std::string &text);

    pid_t pid = -1;
    int input = -1; // write end of vell's standard input, or -1
    int err = -1;   // read end of its standard error
    std::string errText;
};

// A reader thread that drives one FIFO with blocking opens and reads, as a
// consumer program does.  If vell never opens the FIFO, finish() releases
// a blocked open by opening the FIFO itself for a moment.
class FifoReader
{
  public:
    FifoReader(std::string path, std::function<void(FifoReader &)> body);
    ~FifoReader();
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;

    void finish(); // waits for the body (bounded); idempotent

    // For the body:
    int open();                             // blocking open, -1 once stopping
    std::string read(int fd, size_t limit); // until limit bytes or end of file
    std::string readAll(int fd)
    {
        return read(fd, static_cast<size_t>(-1));
    }
    static void pause(int ms);
    bool stopping() const
    {
        return stop_;
    }

    std::vector<std::string> parts; // what the body chose to keep

  private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The readers.  openings: one opening per entry of takes, each reading
// that many bytes (All: to the end) into parts, holding the opening holdMs
// before it closes, with pauseMs between a close and the next opening;
// whileOpen, if given, runs in the first opening after its read.
constexpr size_t All = static_cast<size_t>(-1);
std::function<void(FifoReader &)> openings(std::vector<size_t> takes, int pauseMs = 0,
                                           int holdMs = 0,
                                           std::function<void()> whileOpen = {});
// Reads a first part of limit bytes, closes, pauses, reopens and reads to
// the end: a consumer that probes its input, then reads it whole.
std::function<void(FifoReader &)> probeThenRead(size_t limit, int pauseMs = 100,
                                                std::function<void()> whileOpen = {});
// Opens once and reads to the end.
std::function<void(FifoReader &)> readOnce();
// Opens once, reads n bytes, holds the opening holdMs, and closes.
std::function<void(FifoReader &)> readThenClose(size_t n, int holdMs = 0);
// Opens once, reads n bytes (a part of its own, which tells that they
// came), then the rest to the end.
std::function<void(FifoReader &)> partThenRest(size_t n);

// A pipe whose write end a thread feeds in pieces, pausing between them.
class SlowWriter
{
  public:
    // pieces: sizes cycled through; pauseUs: sleep after each piece.
    SlowWriter(std::string data, std::vector<size_t> pieces, int pauseUs);
    ~SlowWriter();
    SlowWriter(const SlowWriter &) = delete;
    SlowWriter &operator=(const SlowWriter &) = delete;
    int takeReadEnd(); // for runVell or a copier; the caller owns it
    void join();

  private:
    int readFd_ = -1;
    int writeFd_ = -1;
    std::thread thread_;
};

// The seed of a randomized test: VELL_TEST_SEED when set, else a fresh one.
// Printed with what it is for, so that a failure can be replayed.
unsigned long testSeed(const char *what);

// Names the cases of a parameterized table by their name field.
struct CaseName {
    template <class Param>
    std::string operator()(const testing::TestParamInfo<Param> &info) const
    {
        return info.param.name;
    }
};

// Opens path for reading, or, when path is null, a file of size pattern
// bytes made in dir.
int openInput(const TempDir &dir, const char *path, size_t size);

// Lines of a stderr capture, without their newlines.
std::vector<std::string> lines(const std::string &text);

// What the test consumers (vell_reopener, vell_readers) print for data:
// its size and FNV-1a hash, "SIZE HASH" and a newline.
std::string digest(const std::string &data);

// A process started with its standard output on a pipe that output()
// reads; reaped within a bound.
struct Process {
    Process(const std::vector<std::string> &args,
            const std::vector<std::string> &env = {}, int in = -1);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // Reads standard output to its end and reaps, within timeoutMs.
    int finish(int timeoutMs = 20000);

    pid_t pid = -1;
    int out = -1;
    std::string output;
    bool timedOut = false;
};

// Waits, at most ms, until pred holds.
template <class Pred> bool within(int ms, Pred pred)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

} // namespace vt

#endif

// Every signal has one owner.  SIGUSR1 writes a line of the counts and the
// run goes on; every other signal whose default ends a process ends the
// run as SIGTERM does (the consumer ended first, nothing left behind, vell
// ended by the signal itself); a consumer that ignores the signal passed
// on is killed after the grace; what vell was started ignoring stays
// ignored in the consumer.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::FifoReader;
using vt::TempDir;

bool gone(pid_t pid)
{
    return kill(pid, 0) == -1 && errno == ESRCH;
}

struct SignalCase {
    const char *name;
    int sig; // 0: the second real-time signal (the first are the C library's)
    bool command;
};

class Signal : public testing::TestWithParam<SignalCase>
{
};

// The signal mid-feed, in the FIFO form with -f (a recording to remove) or
// in the command form (a consumer to end).
TEST_P(Signal, EndsTheRunOrTellsTheCounts)
{
    const SignalCase &c = GetParam();
    int sig = c.sig != 0 ? c.sig : SIGRTMIN + 1;
    bool counts = sig == SIGUSR1;
    struct rlimit noCore = {0, 0}, old;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &old), 0);
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0); // SIGQUIT's default dumps one
    vt::Stage s;
    std::string pidFile = s.dir.file("pid"), out = s.dir.file("out"),
                mark = s.dir.file("mark");
    std::vector<std::string> args = {"-f", "-w", "1", s.fifo};
    if (c.command)
        args = {
            "--", "sh", "-c",    "echo $$ > \"$2\"; cat \"$1\" > \"$3\" && echo > \"$4\"",
            "sh", "{}", pidFile, out,
            mark};
    // The reader of the FIFO form reads the input that comes, then on to
    // the end.
    FifoReader reader(c.command ? s.dir.file("unused") : s.fifo,
                      c.command ? std::function<void(FifoReader &)>([](FifoReader &) {})
                                : vt::partThenRest(98304));
    vt::Child vell(args, s.env({"ASAN_OPTIONS=detect_leaks=0"}));
    ASSERT_GT(vell.pid, 0);
    std::string input = vt::pattern(98304, 4); // whole blocks: all of it is sent
    ASSERT_EQ(write(vell.input, input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    // The pass is under way: the input sent, more waited for.
    ASSERT_TRUE(vt::within(5000, [&] {
        return c.command ? atoi(vt::slurp(pidFile, true).c_str()) > 0
                         : !reader.parts.empty();
    }));
    pid_t consumer = c.command ? atoi(vt::slurp(pidFile, true).c_str()) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ASSERT_EQ(kill(vell.pid, sig), 0);
    if (counts) {
        // One line, and the run goes on to its end.
        EXPECT_TRUE(vell.awaitErr(c.command ? "vell: Read 98304 bytes; sent 98304 to "
                                              "pipe(1); recorded 98304\n"
                                            : "Read 98304 bytes; sent 98304 to pipe(1); "
                                              "recorded 98304\n"))
            << vell.errText;
        close(vell.input);
        vell.input = -1;
    }
    bool timedOut = false;
    int status = vt::reap(vell.pid, 10000, &timedOut);
    reader.finish();
    setrlimit(RLIMIT_CORE, &old);

    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, counts ? 0 : 128 + sig) << vell.errText;
    if (c.command) {
        EXPECT_TRUE(vt::within(2000, [&] { return gone(consumer); }))
            << "the consumer outlived vell";
        // It saw the end of the stream only where the run went on to it.
        EXPECT_EQ(access(mark.c_str(), F_OK) == 0, counts);
        if (counts) {
            EXPECT_TRUE(vt::slurp(out) == input);
        }
    }
    EXPECT_TRUE(s.tmp.list().empty()) << "left in TMPDIR: " << s.tmp.list()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Signal,
    testing::Values(
        SignalCase{"Usr1TellsTheCounts", SIGUSR1, false},
        SignalCase{"Usr1TellsTheCountsOfACommand", SIGUSR1, true},
        SignalCase{"Usr2", SIGUSR2, false}, SignalCase{"Usr2EndsACommand", SIGUSR2, true},
        SignalCase{"Quit", SIGQUIT, false}, SignalCase{"QuitEndsACommand", SIGQUIT, true},
        SignalCase{"Alrm", SIGALRM, false}, SignalCase{"AlrmEndsACommand", SIGALRM, true},
        SignalCase{"Xcpu", SIGXCPU, false}, SignalCase{"XfszEndsACommand", SIGXFSZ, true},
        SignalCase{"Vtalrm", SIGVTALRM, false},
        SignalCase{"ProfEndsACommand", SIGPROF, true}, SignalCase{"RealTime", 0, false},
        SignalCase{"RealTimeEndsACommand", 0, true}),
    vt::CaseName());

struct FullCase {
    const char *name;
    int sig;
    bool replay; // -f: the wait for room looks out for the second opening
};

class FullPipe : public testing::TestWithParam<FullCase>
{
};

// The pipe full, its reader holding its opening with nothing read: vell's
// write waits, in the kernel or in a wait for room.  The signal ends the
// run, or tells the counts, and the run then goes on to the end whole
// (with -f, to the reopening).
TEST_P(FullPipe, ASignalEndsTheWaitingWriteOrTellsTheCounts)
{
    const FullCase &c = GetParam();
    vt::Stage s;
    const size_t size = 1 << 20;
    std::atomic<int> held{-1};
    std::atomic<bool> drain{false};
    FifoReader reader(s.fifo, [&](FifoReader &r) {
        int fd = r.open();
        if (fd < 0)
            return;
        held = fd;
        while (!drain && !r.stopping())
            FifoReader::pause(5);
        r.parts.push_back(r.readAll(fd));
        close(fd);
        // The reopening that -f serves, once the run goes on.
        if (c.replay && c.sig == SIGUSR1 && (fd = r.open()) >= 0) {
            r.parts.push_back(r.readAll(fd));
            close(fd);
        }
    });
    std::vector<std::string> args = {s.fifo};
    if (c.replay)
        args = {"-f", "-t", "10", s.fifo};
    vt::Child vell(args, s.env({"ASAN_OPTIONS=detect_leaks=0"}),
                   vt::openInput(s.dir, nullptr, size));
    ASSERT_GT(vell.pid, 0);
    // Full: the next block of 4 KiB has no room.
    ASSERT_TRUE(vt::within(10000, [&] {
        int fd = held, unread = 0;
        return fd >= 0 && ioctl(fd, FIONREAD, &unread) == 0 &&
               unread > fcntl(fd, F_GETPIPE_SZ) - 4096;
    }));

    ASSERT_EQ(kill(vell.pid, c.sig), 0);
    // The reader still takes nothing: only the signal can end the wait, or
    // the line come.
    if (c.sig == SIGUSR1) {
        EXPECT_TRUE(vell.awaitErr(" bytes; sent ")) << vell.errText;
        drain = true;
    }
    bool timedOut = false;
    int status = vt::reap(vell.pid, 10000, &timedOut);
    drain = true;
    reader.finish();

    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, c.sig == SIGUSR1 ? 0 : 128 + c.sig) << vell.errText;
    if (c.sig == SIGUSR1) {
        ASSERT_EQ(reader.parts.size(), c.replay ? 2u : 1u);
        for (const std::string &got : reader.parts)
            EXPECT_TRUE(got == vt::pattern(size)) << "not the stream, whole";
    }
    EXPECT_TRUE(s.tmp.list().empty()) << "left in TMPDIR: " << s.tmp.list()[0];
}

INSTANTIATE_TEST_SUITE_P(Signals, FullPipe,
                         testing::Values(FullCase{"Term", SIGTERM, false},
                                         FullCase{"Usr1", SIGUSR1, false},
                                         FullCase{"TermWithReplay", SIGTERM, true},
                                         FullCase{"Usr1WithReplay", SIGUSR1, true}),
                         vt::CaseName());

// SIGTERM passed on to a consumer that ignores it: killed after the grace,
// then vell ends by SIGTERM.  One that ends by it ends the run at once.
TEST(Signal, TermGivesTheConsumerItsGrace)
{
    for (bool ignores : {false, true}) {
        SCOPED_TRACE(ignores ? "ignores it" : "ends by it");
        TempDir dir, tmp;
        std::string pidFile = dir.file("pid");
        std::string script = std::string(ignores ? "trap '' TERM; " : "") +
                             "echo $$ > \"$2\"; cat \"$1\" > /dev/null";
        vt::Child vell({"--", "sh", "-c", script, "sh", "{}", pidFile},
                       {"TMPDIR=" + tmp.path, "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_GT(vell.pid, 0);
        ASSERT_EQ(write(vell.input, "x", 1), 1);
        ASSERT_TRUE(
            vt::within(5000, [&] { return atoi(vt::slurp(pidFile, true).c_str()) > 0; }));
        pid_t consumer = atoi(vt::slurp(pidFile, true).c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto start = std::chrono::steady_clock::now();

        ASSERT_EQ(kill(vell.pid, SIGTERM), 0);
        bool timedOut = false;
        int status = vt::reap(vell.pid, 10000, &timedOut);
        long ms = vt::msSince(start);

        EXPECT_EQ(status, 128 + SIGTERM);
        EXPECT_TRUE(gone(consumer));
        if (ignores) {
            EXPECT_GE(ms, 2500) << "killed before its grace";
            EXPECT_LE(ms, 6000);
        } else {
            EXPECT_LE(ms, 1500);
        }
        EXPECT_TRUE(tmp.list().empty());
    }
}

// The signals vell was started ignoring stay ignored in the consumer; those
// it handles for itself are at their defaults there.
TEST(Signal, WhatWasIgnoredStaysIgnoredInTheConsumer)
{
    if (!vt::have("grep"))
        GTEST_SKIP() << "grep is not installed";
    for (bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "started ignoring" : "started with defaults");
        TempDir dir, tmp;
        std::vector<std::string> prefix = {
            "sh", "-c",
            std::string(ignored ? "trap '' PIPE XFSZ USR1 INT; " : "") +
                "exec \"$0\" \"$@\""};
        vt::CommandRun r =
            vt::runCommand(tmp, {"--", "grep", "-h", "SigIgn", "/proc/self/status", "{}"},
                           vt::openRead("/dev/null"), 20000, prefix);
        ASSERT_EQ(r.run.status, 0) << r.run.err;
        ASSERT_EQ(r.run.out.rfind("SigIgn:", 0), 0u) << r.run.out;
        unsigned long long mask = std::stoull(r.run.out.substr(7), nullptr, 16);
        for (int sig : {SIGPIPE, SIGXFSZ, SIGUSR1, SIGINT})
            EXPECT_EQ((mask >> (sig - 1)) & 1, ignored ? 1u : 0u) << "signal " << sig;
        EXPECT_EQ((mask >> (SIGTERM - 1)) & 1, 0u);
        EXPECT_EQ((mask >> (SIGALRM - 1)) & 1, 0u);
    }
}

// The exec report of the consumer cannot be made (no pipe for it): the
// command is not run unseen, and vell says why, with 126.
TEST(Signal, ConsumerNotRunUnseen)
{
    if (!vt::have("strace"))
        GTEST_SKIP() << "strace is not installed";
    TempDir dir, tmp;
    std::string mark = dir.file("mark");

    vt::CommandRun r =
        vt::runCommand(tmp, {"--", "sh", "-c", "echo ran > \"$1\"", "sh", mark, "{}"},
                       vt::openRead("/dev/null"), 20000,
                       {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pipe2",
                        "-e", "inject=pipe2:error=EMFILE"});

    EXPECT_EQ(r.run.status, 126) << r.run.err;
    EXPECT_EQ(r.run.err, "vell: can't run sh: Too many open files\n");
    EXPECT_EQ(access(mark.c_str(), F_OK), -1) << "it ran";
    EXPECT_TRUE(tmp.list().empty());
}

} // namespace

namespace
{

// Whether pid holds a descriptor of a file in dir, named or not.
bool holdsFileIn(pid_t pid, const std::string &dir)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : TempDir::listOf(fds)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0)
            return true;
    }
    return false;
}

enum Phase { AwaitingTheFirst, FirstPass, AwaitingTheSecond, Replaying };

struct KillCase {
    const char *name;
    Phase phase;
};

class KilledReplay : public testing::TestWithParam<KillCase>
{
};

// A SIGKILL of vell -f, which no handler sees, at each of its phases: the
// recording has no name, and nothing of it is left in TMPDIR.
TEST_P(KilledReplay, LeavesNothingInTmpdir)
{
    const KillCase &c = GetParam();
    if (!vt::LinuxOnly)
        GTEST_SKIP() << "without the Linux-only code the recording is named, and a "
                        "SIGKILL leaves it";
    std::string input = vt::pattern(3 << 20, 5);
    for (int trial = 0; trial < 20; trial++) {
        SCOPED_TRACE(trial);
        vt::Stage s;
        std::atomic<bool> killed{false};
        std::unique_ptr<FifoReader> reader;
        // Each reader takes a part, closes, and opens again: the second
        // opening takes a part and waits, so that the replay, of more than
        // the FIFO holds, waits too.
        if (c.phase != AwaitingTheFirst)
            reader = std::make_unique<FifoReader>(s.fifo, [&](FifoReader &r) {
                int fd = r.open();
                if (fd < 0)
                    return;
                r.parts.push_back(r.read(fd, c.phase == Replaying ? 300000 : 1000));
                if (c.phase == FirstPass) {
                    r.readAll(fd);
                    close(fd);
                    return;
                }
                close(fd);
                if (c.phase == AwaitingTheSecond)
                    return;
                fd = r.open();
                if (fd < 0)
                    return;
                r.parts.push_back(r.read(fd, 1000));
                while (!killed)
                    FifoReader::pause(5);
                r.readAll(fd);
                close(fd);
            });
        vt::Child vell({"-f", "-w", "30", "-t", "30", s.fifo}, s.env());
        ASSERT_GT(vell.pid, 0);
        // A part of the input, and never its end: the first pass waits for
        // more.  Written aside, as vell may not read it all before the kill.
        struct Feeder {
            pid_t vell;
            std::thread t;
            ~Feeder() // whatever ends the trial: vell's end ends the write
            {
                (void)kill(vell, SIGKILL);
                t.join();
            }
        } feeder{vell.pid, std::thread([&vell, &input] {
                     (void)!write(vell.input, input.data(), 1 << 20);
                 })};
        bool there = false;
        if (c.phase == AwaitingTheFirst)
            there = vt::within(5000, [&] { return holdsFileIn(vell.pid, s.tmp.path); });
        else if (c.phase == FirstPass)
            there = vt::within(5000, [&] { return !reader->parts.empty(); });
        else if (c.phase == AwaitingTheSecond)
            there = vell.awaitErr("Bytes written to tmpfile");
        else
            there = vt::within(5000, [&] { return reader->parts.size() == 2; });
        ASSERT_TRUE(there) << vell.errText;
        ASSERT_TRUE(holdsFileIn(vell.pid, s.tmp.path)) << "no recording held";
        if (!s.tmp.list().empty())
            GTEST_SKIP() << "no unnamed files here: a SIGKILL leaves the recording";
        ASSERT_EQ(kill(vell.pid, SIGKILL), 0);
        bool timedOut = false;
        EXPECT_EQ(vt::reap(vell.pid, 10000, &timedOut), 128 + SIGKILL);
        killed = true;
        if (reader)
            reader->finish();
        EXPECT_TRUE(s.tmp.list().empty()) << "left in TMPDIR: " << s.tmp.list()[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, KilledReplay,
    testing::Values(KillCase{"AwaitingTheFirstOpening", AwaitingTheFirst},
                    KillCase{"DuringTheFirstPass", FirstPass},
                    KillCase{"AwaitingTheSecondOpening", AwaitingTheSecond},
                    KillCase{"DuringTheReplay", Replaying}),
    vt::CaseName());

} // namespace

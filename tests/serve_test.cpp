// The command form serves every opening: consumers that open the FIFO
// once or again and again, in one process or in several, at once or after
// a pause, with or without -f, each get the whole stream on their last
// opening; GNU tar on compressed archives needs no option; what cannot be
// served fails in bounded time, loudly, and leaves nothing behind.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using Clock = std::chrono::steady_clock;
using vt::TempDir;

using vt::digest;

// vell in the command form with its own TMPDIR, timed.
struct Served {
    vt::Run run;
    long ms = 0;
    std::vector<std::string> left; // what TMPDIR holds after it
};

Served serve(const std::vector<std::string> &args, int in, int timeoutMs = 30000)
{
    TempDir tmp;
    Served s;
    vt::CommandRun r = vt::runCommand(tmp, args, in, timeoutMs);
    s.run = r.run;
    s.ms = r.ms;
    s.left = tmp.list();
    return s;
}

struct OpeningsCase {
    const char *name;
    std::vector<std::string> options;
    int openings;
    int pauseMs;
    bool processes; // each opening by a process of its own, else one process
};

class Openings : public testing::TestWithParam<OpeningsCase>
{
};

// The consumer: the reopener alone, or a shell whose probes are processes
// of their own before the reopener reads all.
std::vector<std::string> consumer(const OpeningsCase &c)
{
    std::string opens = std::to_string(c.openings);
    if (!c.processes)
        return {REOPENER_PATH, "{}", opens, "5", std::to_string(c.pauseMs)};
    std::string pause = c.pauseMs ? "sleep 0.05; " : "";
    return {"sh",
            "-c",
            "for i in $(seq 2 \"$2\"); do head -c 5 \"$1\" >/dev/null; " + pause +
                "done; exec \"$3\" \"$1\" 1 0 0",
            "sh",
            "{}",
            opens,
            REOPENER_PATH};
}

TEST_P(Openings, EveryOpeningGetsTheWholeStream)
{
    const OpeningsCase &c = GetParam();
    const int parallel = 3, rounds = 2;
    unsigned seed = static_cast<unsigned>(vt::testSeed(c.name));
    int right = 0, wrong = 0;
    long slowest = 0;
    for (int r = 0; r < rounds; r++) {
        std::vector<std::thread> runs;
        std::vector<std::string> failures(parallel);
        std::vector<int> ok(parallel, 0);
        std::vector<long> ms(parallel, 0);
        for (int i = 0; i < parallel; i++)
            runs.emplace_back([&, i] {
                TempDir dir;
                std::mt19937 rng(seed + static_cast<unsigned>(r * parallel + i));
                std::string input = vt::pattern(
                    std::uniform_int_distribution<size_t>(300000, 3000000)(rng), rng());
                std::vector<std::string> args = c.options;
                args.push_back("--");
                for (const std::string &a : consumer(c))
                    args.push_back(a);
                Served s = serve(args, vt::openRead(vt::writeFile(dir, "in", input)));
                ms[i] = s.ms;
                ok[i] = s.run.status == 0 && s.run.out == digest(input) &&
                        s.run.err.empty() && s.left.empty() && !s.run.timedOut;
                if (!ok[i])
                    failures[i] = "status " + std::to_string(s.run.status) + ", out " +
                                  s.run.out + ", err " + s.run.err;
            });
        for (auto &t : runs)
            t.join();
        for (int i = 0; i < parallel; i++) {
            right += ok[i];
            wrong += !ok[i];
            slowest = std::max(slowest, ms[i]);
            EXPECT_TRUE(ok[i]) << failures[i];
        }
    }
    std::cerr << c.name << ": " << right << " whole, " << wrong << " not, slowest "
              << slowest << " ms\n";
    EXPECT_LE(slowest, 10000);
}

INSTANTIATE_TEST_SUITE_P(
    Consumers, Openings,
    testing::Values(OpeningsCase{"OnceInOneProcess", {}, 1, 0, false},
                    OpeningsCase{"TwiceAtOnce", {}, 2, 0, false},
                    OpeningsCase{"TwiceAfterAPause", {}, 2, 50, false},
                    OpeningsCase{"ThriceAtOnce", {}, 3, 0, false},
                    OpeningsCase{"FourTimesAtOnce", {}, 4, 0, false},
                    OpeningsCase{"FourTimesAfterPauses", {}, 4, 50, false},
                    OpeningsCase{"FourTimesWithReplay", {"-f"}, 4, 0, false},
                    OpeningsCase{"TwiceByTwoProcesses", {}, 2, 0, true},
                    OpeningsCase{"ThriceByThreeProcesses", {}, 3, 0, true},
                    OpeningsCase{"FourTimesByProcessesWithPauses", {"-f"}, 4, 50, true}),
    vt::CaseName());

// bzip2 -t opens its input twice by name as well.
TEST(Served, Bzip2TestsItsInput)
{
    if (!vt::have("bzip2"))
        GTEST_SKIP() << "bzip2 is not installed";
    TempDir dir;
    std::string file = vt::writeFile(dir, "data", vt::pattern(2000000, 3));
    ASSERT_EQ(system(("bzip2 -k " + file).c_str()), 0);

    Served s = serve({"--", "bzip2", "-t", "{}"}, vt::openRead(file + ".bz2"));

    EXPECT_EQ(s.run.status, 0) << s.run.err;
    EXPECT_EQ(s.run.err, "");
    EXPECT_TRUE(s.left.empty());
}

// Whether a run that could not serve a reopening failed loudly: the
// reopening found the name gone and the consumer failed in its own words
// (its status), or it had found the FIFO already and vell refused it,
// saying why (125).  Never 0 with a wrong stream.
void expectRefused(const Served &s, const std::string &why)
{
    if (s.run.status == 125) {
        EXPECT_NE(s.run.err.find("vell: can't serve a reopening: " + why +
                                 "; the consumer was terminated\n"),
                  std::string::npos)
            << s.run.err;
    } else {
        EXPECT_EQ(s.run.status, 2) << s.run.err;
        EXPECT_NE(s.run.err.find("No such file or directory"), std::string::npos)
            << s.run.err;
    }
    EXPECT_EQ(s.run.out, "");
    EXPECT_TRUE(s.left.empty());
}

// A first opening that reads past what the recording can hold, then opens
// again: never 0 with a wrong stream, never a hang, and with -v vell says
// what may have happened.
TEST(Served, ReopeningPastTheLimitFailsLoudly)
{
    TempDir dir;
    std::string input = vt::pattern(14 << 20, 4);

    for (bool counts : {false, true}) {
        std::vector<std::string> args = {"--", REOPENER_PATH, "{}", "2", "12500000", "0"};
        if (counts)
            args.insert(args.begin(), "-v");
        Served s = serve(args, vt::openRead(vt::writeFile(dir, "in", input)));

        expectRefused(s, "the recording stopped at 10000000 bytes (-m raises it)");
        if (counts && s.run.status != 125) {
            EXPECT_NE(s.run.err.find("vell: no further opening is served: the recording "
                                     "stopped at 10000000 bytes (-m raises it); a "
                                     "reopening fails\n"),
                      std::string::npos)
                << s.run.err;
        }
        EXPECT_LE(s.ms, 10000);
    }
}

// The limit as -m sets it, exact: a reopening after the first opening took
// exactly that much is served, one after a byte more is refused, each time,
// from a file and from a pipe; -m 0 serves a reading twice of any size.
TEST(Served, LimitGivenIsExact)
{
    TempDir dir;
    std::string input = vt::pattern(3 << 20, 9);
    struct {
        const char *limit;
        const char *take;
        bool served;
    } cases[] = {
        {"1M", "1048576", true}, {"1M", "1048577", false}, {"0", "3000000", true}};
    for (const auto &c : cases)
        for (bool fromPipe : {false, true})
            for (int i = 0; i < 5; i++) {
                SCOPED_TRACE(std::string(c.limit) + " " + c.take +
                             (fromPipe ? " from a pipe" : " from a file"));
                vt::SlowWriter writer(fromPipe ? input : "", {65536}, 0);
                int in = fromPipe ? writer.takeReadEnd()
                                  : vt::openRead(vt::writeFile(dir, "in", input));
                Served s = serve(
                    {"-m", c.limit, "--", REOPENER_PATH, "{}", "2", c.take, "0"}, in);
                if (c.served) {
                    EXPECT_EQ(s.run.status, 0) << s.run.err;
                    EXPECT_EQ(s.run.out, digest(input));
                    EXPECT_TRUE(s.left.empty());
                } else {
                    expectRefused(
                        s, "the recording stopped at 1048576 bytes (-m raises it)");
                }
            }
}

// A TMPDIR that cannot hold the recording stops it: the first opening is
// served, and a reopening is not.
TEST(Served, RecordingThatStopsServesOnlyTheFirstOpening)
{
    for (bool reopen : {false, true})
        for (bool unlimited : {false, true}) {
            SCOPED_TRACE(std::string(reopen ? "reopens" : "reads once") +
                         (unlimited ? ", -m 0" : ""));
            TempDir dir, tmp;
            if (system(("mount -t tmpfs -o size=128k tmpfs " + tmp.path + " 2>/dev/null")
                           .c_str()) != 0)
                GTEST_SKIP() << "cannot mount a tmpfs here";
            std::string input = vt::pattern(1 << 20, 5);
            std::vector<std::string> args = {
                "--", REOPENER_PATH, "{}", reopen ? "2" : "1", "300000", "0"};
            if (unlimited)
                args.insert(args.begin(), {"-m", "0"});

            Served s;
            s.run = vt::runVell(args, vt::openRead(vt::writeFile(dir, "in", input)),
                                {"TMPDIR=" + tmp.path}, 20000);
            s.left = tmp.list();
            EXPECT_EQ(system(("umount " + tmp.path).c_str()), 0);

            EXPECT_FALSE(s.run.timedOut);
            EXPECT_TRUE(s.left.empty());
            if (!reopen) {
                EXPECT_EQ(s.run.status, 0) << s.run.err;
                EXPECT_EQ(s.run.out, digest(input));
                EXPECT_EQ(s.run.err, "");
            } else {
                expectRefused(s, "the recording failed: No space left on device");
            }
        }
}

// vell killed outright: the consumer dies with it, never ending well with
// the cut stream it was reading.  It reads slowly from a file's input, so
// that the FIFO, grown to the read size, still holds bytes for it when
// vell dies: a consumer that waits on an empty pipe then can see the end
// of file before the signal comes.
TEST(Served, KilledVellTakesTheConsumerWithIt)
{
#ifdef VELL_PORTABLE
    GTEST_SKIP() << "built without the Linux-only code, nothing kills the consumer when "
                    "vell dies";
#endif
    TempDir dir;
    std::string pidFile = dir.file("pid"), out = dir.file("out");
    int in = vt::openRead(vt::writeFile(dir, "in", vt::pattern(8 << 20, 6)));
    int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    vt::Child vell({"--", REOPENER_PATH, "{}", "1", "0", "0", pidFile, "20"},
                   {"TMPDIR=" + dir.path}, in, outFd);
    close(outFd);
    ASSERT_GT(vell.pid, 0);
    pid_t consumer = 0;
    for (int i = 0; i < 500 && consumer <= 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        consumer = atoi(vt::slurp(pidFile, true).c_str());
    }
    ASSERT_GT(consumer, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // mid-feed

    kill(vell.pid, SIGKILL);
    bool timedOut = false;
    EXPECT_EQ(vt::reap(vell.pid, 5000, &timedOut), 128 + SIGKILL);

    // Gone, or a zombie of whoever reaps orphans here.
    bool gone = false;
    for (int i = 0; i < 300 && !gone; i++) {
        FILE *f = fopen(("/proc/" + std::to_string(consumer) + "/stat").c_str(), "r");
        char state = 'Z';
        if (f != nullptr) {
            if (fscanf(f, "%*d %*s %c", &state) != 1)
                state = '?';
            fclose(f);
        }
        gone = f == nullptr || state == 'Z';
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the consumer outlived vell";
    EXPECT_EQ(vt::slurp(out, true), "")
        << "the consumer took the cut stream for a whole one";
}

} // namespace

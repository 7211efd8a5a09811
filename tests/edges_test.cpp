// The edges of serving, where a stream could be handed over cut or shared
// without a word: openings by several processes, at once or close
// together, in both forms; openings at the ends of -t and -w; vell killed
// outright; a reader that closes with bytes unread, or opens again before
// it closes.  Each run either hands every reader the whole stream with the
// status that says so, or fails loudly; none ends 0 with a wrong stream,
// and none leaves anything behind.  The timing rows run several at a time,
// as on a loaded machine, and print their tally.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::FifoReader;
using vt::TempDir;

struct Tally {
    int whole = 0, loud = 0, wrong = 0, silent = 0, left = 0;
    int late = 0;      // a reader came after vell had gone: no pass served it
    int allServed = 0; // every reader took part, and each read the whole stream
    void add(const Tally &t)
    {
        late += t.late;
        allServed += t.allServed;
        whole += t.whole;
        loud += t.loud;
        wrong += t.wrong;
        silent += t.silent;
        left += t.left;
    }
};

// What one of vell_readers' readers read, and when its opening returned.
struct ReaderLine {
    std::string digest; // "SIZE HASH\n", as vt::digest
    long long openedUs; // CLOCK_MONOTONIC
};

std::vector<ReaderLine> readerLines(const std::string &out)
{
    std::vector<ReaderLine> got;
    for (const std::string &line : vt::lines(out)) {
        size_t at = line.rfind(' ');
        if (at == std::string::npos)
            continue;
        got.push_back({line.substr(0, at) + "\n", std::atoll(line.c_str() + at + 1)});
    }
    return got;
}

long long monotonicUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// While it lives, a reader of fifo still to open, or waiting in its
// opening, is given a writer and so its end of file, however late it
// comes: an opening needs a writer, and vell, the only one, has gone.
struct EndForLateReaders {
    explicit EndForLateReaders(const std::string &fifo)
        : poke([this, fifo] {
              while (!done) {
                  int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd != -1)
                      close(fd);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~EndForLateReaders()
    {
        done = true;
        poke.join();
    }
    std::atomic<bool> done{false};
    std::thread poke;
};

// Whether out holds n readers' lines, each the digest of input.
bool allWhole(const std::string &out, const std::string &input, int n)
{
    std::vector<ReaderLine> l = readerLines(out);
    if (static_cast<int>(l.size()) != n)
        return false;
    for (const ReaderLine &r : l)
        if (r.digest != vt::digest(input))
            return false;
    return true;
}

// Counts one run's outcome: whole (status 0, every reader whole), loud
// (another status, with a line), or neither.
void count(Tally *t, int status, const std::string &err, bool whole, bool leftSomething)
{
    if (status == 0 && whole)
        t->whole++;
    else if (status != 0)
        t->loud++;
    else
        t->wrong++;
    if (status != 0 && err.empty())
        t->silent++;
    if (leftSomething)
        t->left++;
}

// Runs trial(i) for rounds rounds of parallel runs at once; returns the
// tally, printed with name.
Tally runMany(const char *name, int rounds, int parallel,
              const std::function<void(int, Tally *)> &trial)
{
    std::vector<Tally> tallies(static_cast<size_t>(parallel));
    for (int r = 0; r < rounds; r++) {
        std::vector<std::thread> runs;
        for (int i = 0; i < parallel; i++)
            runs.emplace_back(trial, r * parallel + i, &tallies[static_cast<size_t>(i)]);
        for (auto &t : runs)
            t.join();
    }
    Tally all;
    for (const Tally &t : tallies)
        all.add(t);
    std::cerr << name << ": " << all.whole << " whole, " << all.loud << " loud, "
              << all.wrong << " wrong, " << all.silent << " silent, " << all.left
              << " left something, " << all.late << " with a reader late, "
              << all.allServed << " with every reader served whole, of "
              << rounds * parallel << "\n";
    return all;
}

// ---- Several readers.

struct ReadersCase {
    const char *name;
    bool command; // the command form, else the FIFO form
    std::vector<std::string> options;
    int readers;
    long gapUs;        // between one reader's opening and the next's
    long delayUs;      // each reader's pause before its first read
    bool readersFirst; // the FIFO form's readers wait in their openings first
    bool slow;         // the input comes slowly, so that the stream is long
    bool onePass;      // one pass serves the readers: no two of them can
                       // both take part and both be whole
};

class SeveralReaders : public testing::TestWithParam<ReadersCase>
{
};

void readersTrial(const ReadersCase &c, unsigned seed, Tally *t)
{
    TempDir dir, tmp;
    std::string input = vt::pattern(3 << 20, seed);
    vt::SlowWriter writer(c.slow ? input : "", {4096}, 300);
    int in =
        c.slow ? writer.takeReadEnd() : vt::openRead(vt::writeFile(dir, "in", input));
    std::vector<std::string> reader = {READERS_PATH, "{}", std::to_string(c.readers),
                                       std::to_string(c.gapUs),
                                       std::to_string(c.delayUs)};
    if (c.command) {
        std::vector<std::string> args = c.options;
        args.push_back("--");
        args.insert(args.end(), reader.begin(), reader.end());
        vt::CommandRun r = vt::runCommand(tmp, args, in, 30000);
        bool whole = allWhole(r.run.out, input, c.readers);
        t->allServed += r.run.status == 0 && whole;
        count(t, r.run.status, r.run.err, whole, !tmp.list().empty());
        EXPECT_FALSE(r.run.timedOut);
        return;
    }
    std::string fifo = vt::makeFifo(dir);
    reader[1] = fifo;
    // The readers wait in their openings before vell comes, or come after
    // vell waits for them.
    reader.push_back(c.readersFirst ? "0" : "30000");
    vt::Process readers(reader);
    if (c.readersFirst)
        FifoReader::pause(50);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-t", "10", fifo});
    vt::Run run = vt::runVell(args, in, {"TMPDIR=" + tmp.path}, 30000);
    long long ended = monotonicUs();
    {
        EndForLateReaders late(fifo);
        readers.finish(10000);
    }
    // A reader whose opening returned before vell ended took part in its
    // run; one whose opening returned after came late, and what it read
    // is the test's.  Every reader that took part is judged.
    std::vector<ReaderLine> l = readerLines(readers.output);
    int tookPart = 0;
    bool whole = static_cast<int>(l.size()) == c.readers;
    for (const ReaderLine &r : l) {
        if (r.openedUs >= ended)
            continue;
        tookPart++;
        whole = whole && r.digest == vt::digest(input);
    }
    if (tookPart < c.readers)
        t->late++;
    if (run.status == 0 && whole && tookPart == c.readers)
        t->allServed++;
    count(t, run.status, run.err, whole, !tmp.list().empty());
    EXPECT_FALSE(run.timedOut);
}

// Two openings that reach one pipe fail the run, whatever the gap between
// them; openings of pipes of their own are served in turn, each whole.
TEST_P(SeveralReaders, NeverShareAStreamQuietly)
{
    const ReadersCase &c = GetParam();
    if (!vt::LinuxOnly)
        GTEST_SKIP() << "built without the Linux-only code, vell cannot tell openings "
                        "by several processes apart";
    unsigned seed = static_cast<unsigned>(vt::testSeed(c.name));
    Tally all = runMany(c.name, 3, 3, [&](int i, Tally *t) {
        readersTrial(c, seed + static_cast<unsigned>(i), t);
    });
    EXPECT_EQ(all.wrong, 0) << "ended 0 with a reader's stream wrong";
    EXPECT_EQ(all.silent, 0) << "failed without a line";
    EXPECT_EQ(all.left, 0) << "left something in TMPDIR";
    // With -f a reader that opens once the first has gone is served by the
    // replay: both whole is one of the right outcomes there.
    if (c.onePass) {
        EXPECT_EQ(all.allServed, 0) << "one pass served several readers whole";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Openings, SeveralReaders,
    testing::Values(
        ReadersCase{"FifoTwoWaitingFirst", false, {}, 2, 0, 0, true, false, true},
        ReadersCase{"FifoThreeWaitingFirst", false, {}, 3, 0, 0, true, false, true},
        ReadersCase{
            "FifoReplayTwoWaitingFirst", false, {"-f"}, 2, 0, 0, true, false, false},
        ReadersCase{
            "FifoBeforeTheFirstRead", false, {}, 2, 5000, 20000, false, false, true},
        ReadersCase{"FifoAtOnce", false, {}, 2, 0, 0, false, false, true},
        ReadersCase{"Fifo10usApart", false, {}, 2, 10, 0, false, false, true},
        ReadersCase{"Fifo100usApart", false, {}, 2, 100, 0, false, false, true},
        ReadersCase{"Fifo1000usApart", false, {}, 2, 1000, 0, false, false, true},
        ReadersCase{
            "FifoMidStream", false, {"-r", "64K"}, 2, 50000, 0, false, true, true},
        ReadersCase{"CommandTwoAtOnce", true, {}, 2, 0, 0, false, false, false},
        ReadersCase{"CommandThreeAtOnce", true, {}, 3, 0, 0, false, false, false},
        ReadersCase{"Command10usApart", true, {}, 2, 10, 0, false, false, false},
        ReadersCase{"Command100usApart", true, {}, 2, 100, 0, false, false, false},
        ReadersCase{"Command1000usApart", true, {}, 3, 1000, 0, false, false, false},
        ReadersCase{
            "CommandBeforeTheFirstRead", true, {}, 2, 5000, 20000, false, false, false},
        ReadersCase{
            "CommandMidStream", true, {"-r", "64K"}, 2, 50000, 0, false, true, false}),
    vt::CaseName());

// With -f, two readers that open the path at once after the first opening
// closed both reach the FIFO that waits for the reopening: they share its
// pipe, and the run fails.  (Or one of them is the second opening, served
// whole, and the other meets the FIFO for a third, which -f never serves
// and which makes it wait: it gets nothing here once the test lets it go.)
TEST(SeveralReaders, ReplayTwinOpenedByTwoAtOnce)
{
    if (!vt::LinuxOnly)
        GTEST_SKIP() << "built without the Linux-only code, vell cannot tell openings "
                        "by several processes apart";
    int served = 0;
    Tally all = runMany("ReplayTwinOpenedByTwoAtOnce", 3, 3, [&served](int i, Tally *t) {
        TempDir dir, tmp;
        std::string fifo = vt::makeFifo(dir);
        std::string input = vt::pattern(3 << 20, static_cast<unsigned>(i));
        vt::Process probe({"sh", "-c", "head -c 1000 \"$0\" >/dev/null", fifo});
        vt::Process readers({READERS_PATH, fifo, "2", "0", "0", "100000"});
        vt::Run run = vt::runVell({"-t", "10", "-f", fifo},
                                  vt::openRead(vt::writeFile(dir, "in", input)),
                                  {"TMPDIR=" + tmp.path}, 30000);
        long long ended = monotonicUs();
        // A reader that opens the last twin, which nothing writes, opens
        // only then: on a busy machine one of the two may open after vell
        // has ended.
        {
            EndForLateReaders late(fifo);
            probe.finish(10000);
            readers.finish(10000);
        }
        // One reader served whole; the other, on the last twin, opened only
        // when the test gave it a writer, after vell had gone.
        std::vector<ReaderLine> l = readerLines(readers.output);
        auto servedThenLate = [&](const ReaderLine &a, const ReaderLine &b) {
            return a.digest == vt::digest(input) && a.openedUs < ended &&
                   b.digest == vt::digest("") && b.openedUs >= ended;
        };
        bool oneServed =
            l.size() == 2 && (servedThenLate(l[0], l[1]) || servedThenLate(l[1], l[0]));
        served += run.status == 0 && oneServed;
        if (run.status == 0 && !oneServed)
            std::cerr << "ended 0, the readers read:\n"
                      << readers.output << "vell wrote:\n"
                      << run.err;
        count(t, run.status, run.err, oneServed, !tmp.list().empty());
    });
    std::cerr << "of which " << served << " served one reader whole\n";
    EXPECT_EQ(all.wrong, 0);
    EXPECT_EQ(all.silent, 0);
    EXPECT_EQ(all.left, 0);
}

// ---- The ends of -t and -w.

struct EdgeCase {
    const char *name;
    bool reopening;    // the opening is a reopening, waited for by -w
    const char *pause; // seconds before the opening, about the second of the wait
};

class WaitEdges : public testing::TestWithParam<EdgeCase>
{
};

// An opening at the end of a wait is served whole, or refused: by vell,
// terminating the consumer (the first opening's -t), or in the consumer's
// own words (a reopening after -w); never a cut stream or an end of file.
TEST_P(WaitEdges, ServeWholeOrRefuse)
{
    const EdgeCase &c = GetParam();
    Tally all = runMany(c.name, 2, 4, [&c](int i, Tally *t) {
        TempDir dir, tmp;
        std::string input = vt::pattern(200000, static_cast<unsigned>(i));
        std::string open =
            c.reopening ? "head -c 100 \"$1\" >/dev/null; sleep " : "sleep ";
        std::vector<std::string> args = {c.reopening ? "-w" : "-t",
                                         "1",
                                         "--",
                                         "sh",
                                         "-c",
                                         open + c.pause + "; exec \"$2\" \"$1\" 1 0 0",
                                         "sh",
                                         "{}",
                                         REOPENER_PATH};
        vt::CommandRun r =
            vt::runCommand(tmp, args, vt::openRead(vt::writeFile(dir, "in", input)));
        bool whole = r.run.out == vt::digest(input);
        count(t, r.run.status, r.run.err, whole, !tmp.list().empty());
        EXPECT_FALSE(r.run.timedOut);
        if (r.run.status != 0 && c.reopening && !vt::LinuxOnly) {
            // Nothing watches the openings: vell opens the name itself and
            // refuses the reopening it meets, terminating the consumer.
            EXPECT_EQ(r.run.status, 125) << r.run.err;
            EXPECT_NE(r.run.err.find("vell: can't serve a reopening"), std::string::npos)
                << r.run.err;
        } else if (r.run.status != 0 && c.reopening) {
            EXPECT_EQ(r.run.status, 2) << r.run.err; // the reopener's own failure
            EXPECT_NE(r.run.err.find("No such file or directory"), std::string::npos)
                << r.run.err;
        } else if (r.run.status != 0) {
            // vell's time-out: the consumer terminated, or, where its opening
            // came as the name went, failing in its own words first.
            EXPECT_EQ(r.run.status, 125) << r.run.err;
            EXPECT_NE(r.run.err.find("vell: no opening of the FIFO within 1 s (-t)"),
                      std::string::npos)
                << r.run.err;
        }
        EXPECT_EQ(r.run.out.empty() || whole, true) << "a cut stream: " << r.run.out;
    });
    EXPECT_EQ(all.wrong, 0);
    EXPECT_EQ(all.left, 0);
}

INSTANTIATE_TEST_SUITE_P(Instants, WaitEdges,
                         testing::Values(EdgeCase{"FirstAt990ms", false, "0.990"},
                                         EdgeCase{"FirstAt994ms", false, "0.994"},
                                         EdgeCase{"FirstAt997ms", false, "0.997"},
                                         EdgeCase{"FirstAt999ms", false, "0.999"},
                                         EdgeCase{"FirstAt1001ms", false, "1.001"},
                                         EdgeCase{"FirstAt1004ms", false, "1.004"},
                                         EdgeCase{"ReopeningAt990ms", true, "0.990"},
                                         EdgeCase{"ReopeningAt994ms", true, "0.994"},
                                         EdgeCase{"ReopeningAt997ms", true, "0.997"},
                                         EdgeCase{"ReopeningAt999ms", true, "0.999"},
                                         EdgeCase{"ReopeningAt1001ms", true, "1.001"},
                                         EdgeCase{"ReopeningAt1004ms", true, "1.004"}),
                         vt::CaseName());

// ---- vell killed outright.

// A SIGKILL of vell at a random moment: the keeper kills the consumer
// before it lets go of the FIFO, so the consumer never ends well on a cut
// stream; the keeper then removes the private directory.  The test is the
// subreaper of what vell leaves, to wait for it.
TEST(Killed, NeverLetsTheConsumerEndWellOnACutStream)
{
    if (!vt::LinuxOnly)
        GTEST_SKIP() << "built without the Linux-only code, nothing tells the consumer "
                        "of vell's death in time";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    unsigned seed = static_cast<unsigned>(vt::testSeed("killed"));
    std::mt19937 rng(seed);
    Tally all;
    for (int i = 0; i < 30; i++) {
        TempDir dir, tmp;
        bool slow = i % 2 == 0;
        std::string input = vt::pattern(slow ? 1 << 20 : 16 << 20, seed + i);
        vt::SlowWriter writer(slow ? input : "", {4096}, 200);
        int in =
            slow ? writer.takeReadEnd() : vt::openRead(vt::writeFile(dir, "in", input));
        std::string out = dir.file("out"), mark = dir.file("mark");
        vt::Child vell({"--", "sh", "-c", "cat \"$1\" > \"$2\" && echo done > \"$3\"",
                        "sh", "{}", out, mark},
                       {"TMPDIR=" + tmp.path, "ASAN_OPTIONS=detect_leaks=0"}, in);
        ASSERT_GT(vell.pid, 0);
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(rng)));

        kill(vell.pid, SIGKILL);
        bool timedOut = false;
        int status = vt::reap(vell.pid, 10000, &timedOut);
        // What vell left (its keeper, reparented here) ends by itself.
        for (int waited = 0; waited < 5000; waited += 10) {
            pid_t p = waitpid(-1, nullptr, WNOHANG);
            if (p == -1 && errno == ECHILD)
                break;
            if (p <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        bool ended = access(mark.c_str(), F_OK) == 0;
        bool whole = ended && vt::slurp(out) == input;
        count(&all, ended ? 0 : status, ended ? "" : "killed", !ended || whole,
              !tmp.list().empty());
        EXPECT_FALSE(ended && !whole) << "the consumer ended well on a cut stream";
    }
    std::cerr << "killed: " << all.whole << " ended well, whole; " << all.loud
              << " killed with vell; " << all.wrong << " ended well on a cut stream; "
              << all.left << " left something, of 30\n";
    EXPECT_EQ(all.wrong, 0);
    EXPECT_EQ(all.left, 0);
}

// ---- A reader that leaves bytes unread, or opens again first.

struct UnreadCase {
    const char *name;
    std::vector<std::string> options;
    bool fromAPipe;
    size_t input;
};

class ReaderLeaves : public testing::TestWithParam<UnreadCase>
{
};

// A single pass ends when the reader has taken every byte vell wrote, or
// closed: one that closed with bytes unread in the pipe fails the run,
// even where all of the input fitted in the pipe and no write broke.
TEST_P(ReaderLeaves, WithBytesUnreadFailsTheSinglePass)
{
    const UnreadCase &c = GetParam();
    vt::Stage s;
    std::string input = vt::pattern(c.input, 7);
    vt::SlowWriter writer(c.fromAPipe ? input : "", {65536}, 0);
    int in = c.fromAPipe ? writer.takeReadEnd()
                         : vt::openRead(vt::writeFile(s.dir, "in", input));
    // It takes 4096 bytes, and closes once vell has written more.
    FifoReader reader(s.fifo, [](FifoReader &r) {
        int fd = r.open();
        if (fd < 0)
            return;
        r.parts.push_back(r.read(fd, 4096));
        FifoReader::pause(100);
        close(fd);
    });
    std::vector<std::string> args = c.options;
    args.push_back(s.fifo);

    vt::Run run = vt::runVell(args, in, s.env());
    reader.finish();

    EXPECT_EQ(run.status, 1) << run.err;
    std::vector<std::string> l = vt::lines(run.err);
    ASSERT_GE(l.size(), 4u) << run.err;
    EXPECT_EQ(l[l.size() - 4], "Can't write to pipe: Broken pipe") << run.err;
    EXPECT_EQ(l[l.size() - 3], "Error copying stdout out to pipe(no close expected)");
    EXPECT_EQ(l[l.size() - 2].rfind("Bytes written: ", 0), 0u);
    EXPECT_EQ(l.back(), vt::ReopenHint);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderLeaves,
    testing::Values(UnreadCase{"FromAFile", {}, false, 30000},
                    UnreadCase{"FromAPipe", {}, true, 30000},
                    UnreadCase{"GrownFromAFile", {"-r", "1M"}, false, 300000},
                    UnreadCase{"GrownFromAPipe", {"-r", "1M"}, true, 300000}),
    vt::CaseName());

// With -f, a reader that opens the path again before it closes its first
// opening, and reads the second: no stream can serve both at once.  The
// run fails at once, whether the first pipe is full or holds all.
TEST(ReaderLeaves, ReopeningBeforeItsCloseFailsReplay)
{
    for (size_t size : {20000, 3 << 20}) {
        SCOPED_TRACE(size);
        vt::Stage s;
        FifoReader reader(s.fifo, [](FifoReader &r) {
            int first = r.open();
            if (first < 0)
                return;
            r.parts.push_back(r.read(first, 100));
            int second = r.open();
            if (second >= 0) {
                r.parts.push_back(r.readAll(second));
                close(second);
            }
            close(first);
        });
        auto start = std::chrono::steady_clock::now();

        vt::Run run = vt::runVell(
            {"-f", s.fifo}, vt::openRead(vt::writeFile(s.dir, "in", vt::pattern(size))),
            s.env());
        long ms = vt::msSince(start);
        reader.finish();

        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(
            run.err.find("The reader opened the FIFO again before it closed pipe(1)\n"
                         "Error copying stdout to pipe(1) and tmpfile (close "
                         "expected)\n"),
            std::string::npos)
            << run.err;
        EXPECT_LE(ms, 5000);
        EXPECT_TRUE(s.tmp.list().empty());
    }
}

// ---- Where the FIFO is, and what is said.

// The FIFO's path given to the consumer is absolute, whatever TMPDIR is: a
// consumer that changes its directory still finds it.
TEST(PrivateFifo, PathIsAbsoluteWithARelativeTmpdir)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::string input = vt::pattern(100000, 3);
    std::string in = vt::writeFile(dir, "in", input);

    vt::Run run =
        vt::runVell({"--", "sh", "-c", "echo \"$1\"; cd / && exec \"$2\" \"$1\" 1 0 0",
                     "sh", "{}", REOPENER_PATH},
                    vt::openRead(in), {"TMPDIR=tmp", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> l = vt::lines(run.out);
    ASSERT_EQ(l.size(), 2u) << run.out;
    EXPECT_EQ(l[0].rfind(dir.path + "/tmp/vell-", 0), 0u) << l[0];
    EXPECT_EQ(l[1] + "\n", vt::digest(input));
    EXPECT_TRUE(TempDir::listOf(tmp).empty());
}

// A consumer that fails on its own input past the recording's limit, and
// never opens again: its status, and, where the name went with the
// recording, vell's one line that says so, which a consumer that failed on
// the vanished name would not say.
TEST(PrivateFifo, TheLineSaysTheNameWentWithTheRecording)
{
    TempDir dir, tmp;
    std::string input = vt::pattern(12 << 20, 5);

    vt::CommandRun r = vt::runCommand(
        tmp, {"--", "sh", "-c", "head -c 11000000 \"$1\" >/dev/null; exit 3", "sh", "{}"},
        vt::openRead(vt::writeFile(dir, "in", input)));

    EXPECT_EQ(r.run.status, 3);
    // Without a watch the name stays, and nothing is said of it.
    EXPECT_EQ(r.run.err, vt::LinuxOnly
                             ? "vell: the consumer ended (status 3) after vell "
                               "removed the FIFO's name: the recording stopped at "
                               "10000000 bytes (-m raises it)\n"
                             : "");
    EXPECT_TRUE(tmp.list().empty());
}

} // namespace

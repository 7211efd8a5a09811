// vell -f against real FIFOs and readers that probe, close and reopen.
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::FifoReader;
using vt::pattern;
using vt::TempDir;

long countAfter(const std::string &line, const std::string &prefix)
{
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << "'" << line << "' after '" << prefix << "'";
    return line.rfind(prefix, 0) == 0 ? std::stol(line.substr(prefix.size())) : -1;
}

// The count lines of a complete run, checked against each other.
struct Counts {
    long firstOpening = -1; // accepted by the first opening
    long recording = -1;    // replayed from the temporary file
    long rest = -1;         // from standard input after the replay
    bool closed = false;    // the first opening ended by the reader's close
};

Counts parseCounts(const std::string &err)
{
    std::vector<std::string> l = vt::lines(err);
    Counts c;
    size_t i = 0;
    // The close shows as a broken pipe when vell was writing, and without
    // one when it was waiting for input.
    if (i < l.size() && l[i] == "Got SIGIPE")
        i++;
    if (i < l.size() && l[i].rfind("Expected Pipe(1) close after ", 0) == 0) {
        c.closed = true;
        i++;
    }
    EXPECT_EQ(l.size(), i + 3) << err;
    if (l.size() != i + 3)
        return c;
    c.firstOpening = countAfter(l[i], "Bytes written to tmpfile: ");
    c.recording = countAfter(l[i + 1], "p(2): Bytes written from  tmpfile: ");
    c.rest = countAfter(l[i + 2], "p(2): Bytes written from  stdin: ");
    if (c.closed) {
        EXPECT_EQ(l[i - 1], "Expected Pipe(1) close after " +
                                std::to_string(c.firstOpening) + " Bytes");
    }
    return c;
}

using RoundTrip = std::tuple<size_t, size_t, bool>; // input, first part, slow

class ReplayRoundTrip : public testing::TestWithParam<RoundTrip>
{
};

// The second opening receives every byte of the input, in order, once.
TEST_P(ReplayRoundTrip, SecondOpeningGetsTheWholeInput)
{
    size_t size = std::get<0>(GetParam());
    size_t firstPart = std::get<1>(GetParam());
    bool slow = std::get<2>(GetParam());
    vt::Stage s;
    std::string input = pattern(size, 5);
    vt::SlowWriter writer(slow ? input : "", {3000, 1, 517, 8191}, 100);
    int in =
        slow ? writer.takeReadEnd() : vt::openRead(vt::writeFile(s.dir, "in", input));
    FifoReader reader(s.fifo, vt::probeThenRead(firstPart));

    vt::Run run = vt::runVell({"-t", "20", "-f", s.fifo}, in, s.env());
    reader.finish();

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(reader.parts.size(), 2u);
    EXPECT_EQ(reader.parts[0].size(), std::min(firstPart, size));
    EXPECT_TRUE(input.compare(0, reader.parts[0].size(), reader.parts[0]) == 0);
    EXPECT_EQ(reader.parts[1].size(), input.size());
    EXPECT_TRUE(reader.parts[1] == input);

    Counts c = parseCounts(run.err);
    EXPECT_EQ(c.recording + c.rest, static_cast<long>(size));
    if (c.closed) {
        // The recording holds, beyond what was delivered, what was read
        // but not delivered: at most one block.
        EXPECT_GE(c.recording, c.firstOpening);
        EXPECT_LE(c.recording - c.firstOpening, 4096);
    } else {
        EXPECT_EQ(c.firstOpening, static_cast<long>(size));
        EXPECT_EQ(c.recording, static_cast<long>(size));
        EXPECT_EQ(c.rest, 0);
    }
    EXPECT_TRUE(s.tmp.list().empty()) << "the recording is removed";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReplayRoundTrip,
    testing::Combine(testing::Values<size_t>(0, 1000, 5 * 4096 + 7, 3 << 20),
                     testing::Values<size_t>(0, 100, 20000, 4 << 20), testing::Bool()),
    [](const testing::TestParamInfo<RoundTrip> &info) {
        return "in" + std::to_string(std::get<0>(info.param)) + "_first" +
               std::to_string(std::get<1>(info.param)) +
               (std::get<2>(info.param) ? "_slow" : "");
    });

// Reads larger than the block through a close and a reopen: what was read
// ahead of the failed block is recorded too, and nothing is sent twice.
TEST(Replay, ReadAheadThroughACloseAndReopen)
{
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow pipe" : "file");
        vt::Stage s;
        std::string input = pattern((3 << 20) + 77, 13);
        vt::SlowWriter writer(slow ? input : "", {70000, 3, 4097}, 50);
        int in =
            slow ? writer.takeReadEnd() : vt::openRead(vt::writeFile(s.dir, "in", input));
        FifoReader reader(s.fifo, vt::probeThenRead(200000, 50));

        vt::Run run = vt::runVell({"-r", "1048576", "-f", s.fifo}, in, s.env());
        reader.finish();

        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(reader.parts.size(), 2u);
        EXPECT_TRUE(reader.parts[1] == input);
        Counts c = parseCounts(run.err);
        EXPECT_EQ(c.recording + c.rest, static_cast<long>(input.size()));
        EXPECT_EQ(c.recording % 4096, 0) << "the recording is whole blocks";
        EXPECT_TRUE(s.tmp.list().empty());
    }
}

// Without a watch on the FIFO (inotify refused here by strace's fault
// injection) and without a FIFO of its own for the second opening (a second
// link keeps the path as it is), nothing could tell a reopening that joins
// the first pipe: vell refuses the replay before any reader is connected,
// and says why.
TEST(Replay, RefusesWhatItCouldNotServeWithoutAWatch)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    vt::Stage s;
    ASSERT_EQ(link(s.fifo.c_str(), s.dir.file("second-link").c_str()), 0);
    FifoReader reader(s.fifo, vt::readOnce());

    // LeakSanitizer cannot run under ptrace.
    std::vector<std::string> env = {"TMPDIR=" + s.tmp.path,
                                    "ASAN_OPTIONS=detect_leaks=0"};
    vt::Run run = vt::runVell(
        {"-t", "2", "-f", s.fifo},
        vt::openRead(vt::writeFile(s.dir, "in", pattern(1000))), env, 20000,
        {"strace", "-qq", "-o", "/dev/null", "-e", "inject=inotify_init1:error=EMFILE"});
    reader.finish();

    EXPECT_EQ(run.status, 1);
#ifdef VELL_PORTABLE
    const std::string noWatch;
#else
    const std::string noWatch =
        "Can't watch the FIFO for reopenings: Too many open files\n";
#endif
    EXPECT_EQ(run.err,
              noWatch +
                  "Can't give the reopening a FIFO of its own: more than one link\n");
    ASSERT_LE(reader.parts.size(), 1u);
    EXPECT_TRUE(reader.parts.empty() || reader.parts[0].empty()) << "nothing was fed";
    EXPECT_TRUE(s.tmp.list().empty());
}

// The recording is made before the first opening; when no reader comes
// for that, the time-out takes the recording with it.
TEST(Replay, NoFirstOpeningLeavesNoRecording)
{
    vt::Stage s;
    vt::Run run =
        vt::runVell({"-t", "1", "-f", s.fifo},
                    vt::openRead(vt::writeFile(s.dir, "in", pattern(1000))), s.env());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Timeout\n");
    EXPECT_TRUE(s.tmp.list().empty());
}

// While the run is under way the recording has no name in TMPDIR, so that
// nothing of it is left whatever ends vell; where the file system gives no
// unnamed files, it is a file there private to its owner.
TEST(Replay, RecordingHasNoNameWhileTheRunGoesOn)
{
    vt::Stage s;
    std::string input = pattern(100000);
    std::vector<std::string> seen;
    mode_t mode = 0;
    FifoReader reader(s.fifo, vt::probeThenRead(100, 100, [&] {
                          seen = s.tmp.list();
                          struct stat st;
                          if (seen.size() == 1 &&
                              lstat(s.tmp.file(seen[0]).c_str(), &st) == 0)
                              mode = st.st_mode;
                      }));

    vt::Run run = vt::runVell({"-f", s.fifo},
                              vt::openRead(vt::writeFile(s.dir, "in", input)), s.env());
    reader.finish();

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_LE(seen.size(), 1u);
    if (seen.size() == 1) {
        std::cerr << "this file system gives no unnamed files: the recording is named\n";
        EXPECT_EQ(seen[0].rfind("vell", 0), 0u) << seen[0];
        EXPECT_TRUE(S_ISREG(mode));
        EXPECT_EQ(mode & 07777, 0600u);
    }
    ASSERT_EQ(reader.parts.size(), 2u);
    EXPECT_TRUE(reader.parts[1] == input);
    EXPECT_TRUE(s.tmp.list().empty());
}

// Past the limit the recording stops and the first opening is fed on: a
// reader that reads once still gets everything, and only a close after the
// limit, which no replay could serve, fails the run.
struct LimitCase {
    const char *name;
    size_t take; // what the reader reads before it closes for good
    int status;
    std::string err;
};

class ReplayLimit : public testing::TestWithParam<LimitCase>
{
};

TEST_P(ReplayLimit, NeverCutsTheFirstOpeningShort)
{
    const LimitCase &c = GetParam();
    vt::Stage s;
    std::string input = pattern(20 << 20, 9);
    FifoReader reader(s.fifo, vt::readThenClose(c.take));

    vt::Run run = vt::runVell({"-f", s.fifo},
                              vt::openRead(vt::writeFile(s.dir, "in", input)), s.env());
    reader.finish();

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    ASSERT_EQ(reader.parts.size(), 1u);
    EXPECT_EQ(reader.parts[0].size(), std::min(c.take, input.size()));
    EXPECT_TRUE(input.compare(0, reader.parts[0].size(), reader.parts[0]) == 0);
    EXPECT_TRUE(s.tmp.list().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReplayLimit,
    testing::Values(LimitCase{"ReadsOnce", static_cast<size_t>(-1), 0,
                              "Bytes written: 20971520\n"},
                    LimitCase{"ClosesAfter12MB", 12 << 20, 1,
                              "Got SIGIPE\n"
                              "Limit for tempoary file exceeded\n"
                              "Error copying stdout to pipe(1) and tmpfile (close "
                              "expected)\n"}),
    vt::CaseName());

// Readers that do not come back, or do not let go: the wait for each is
// bounded by -t, and the recording is left in place as the time-out leaves it.
struct GoneCase {
    const char *name;
    size_t input;
    size_t firstPart; // the reader reads this much, then closes for good
    int holdMs;       // ...after holding its opening this long
};

class ReplayTimeout : public testing::TestWithParam<GoneCase>
{
};

TEST_P(ReplayTimeout, EndsWithTimeoutAndLeavesTheRecording)
{
    const GoneCase &c = GetParam();
    vt::Stage s;
    std::string input = pattern(c.input);
    FifoReader reader(s.fifo, vt::readThenClose(c.firstPart, c.holdMs));

    vt::Run run = vt::runVell({"-t", "1", "-f", s.fifo},
                              vt::openRead(vt::writeFile(s.dir, "in", input)), s.env());
    reader.finish();

    EXPECT_EQ(run.status, 1);
    std::vector<std::string> l = vt::lines(run.err);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), "Timeout") << run.err;
    // Left in TMPDIR, private to its owner: what was recorded, from byte 0.
    std::vector<std::string> left = s.tmp.list();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("vell", 0), 0u) << left[0];
    struct stat st;
    ASSERT_EQ(lstat(s.tmp.file(left[0]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string kept = vt::slurp(s.tmp.file(left[0]));
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(input.compare(0, kept.size(), kept) == 0) << "not the stream's start";
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReplayTimeout,
    testing::Values(GoneCase{"ClosesAndNeverReturns", 1 << 20, 100, 0},
                    GoneCase{"ReadsOnceAndNeverReturns", 5000, 1 << 20, 0},
                    GoneCase{"HoldsItsOpeningTooLong", 5000, 10, 1500}),
    vt::CaseName());

// A second opening that closes early, during the replay or after it.
struct SecondCloseCase {
    const char *name;
    size_t secondPart;
    const char *step;
};

class ReplaySecondClose : public testing::TestWithParam<SecondCloseCase>
{
};

TEST_P(ReplaySecondClose, FailsAndRemovesTheRecording)
{
    const SecondCloseCase &c = GetParam();
    vt::Stage s;
    std::string input = pattern(8 << 20, 2);
    FifoReader reader(s.fifo, vt::openings({200000, c.secondPart}, 100));

    vt::Run run = vt::runVell({"-f", s.fifo},
                              vt::openRead(vt::writeFile(s.dir, "in", input)), s.env());
    reader.finish();

    EXPECT_EQ(run.status, 1);
    std::vector<std::string> l = vt::lines(run.err);
    ASSERT_GE(l.size(), 3u) << run.err;
    EXPECT_EQ(l[l.size() - 3], "Got SIGIPE");
    EXPECT_EQ(l[l.size() - 2], "Can't write to pipe: Broken pipe");
    EXPECT_EQ(l[l.size() - 1], std::string(c.step) + ": Broken pipe");
    EXPECT_TRUE(s.tmp.list().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReplaySecondClose,
    // The first opening takes 200000 bytes and what the pipe holds: the
    // recording is under 300 KB, the input 8 MiB.
    testing::Values(
        SecondCloseCase{"DuringTheReplay", 1000, "Error copying tmpfile to pipe(2)"},
        SecondCloseCase{"DuringTheRest", 1 << 20, "Error copying input to pipe(2)"}),
    vt::CaseName());

struct FaultCase {
    const char *name;
    const char *input; // a path to read, or null for a small file
    std::string tmpdir;
    std::string err;
};

class ReplayFaults : public testing::TestWithParam<FaultCase>
{
};

TEST_P(ReplayFaults, FailBeforeTheSecondOpening)
{
    const FaultCase &c = GetParam();
    vt::Stage s;
    FifoReader reader(s.fifo, vt::readOnce());
    int in = vt::openInput(s.dir, c.input, 5000);
    std::string tmpdir = c.tmpdir.empty() ? s.tmp.path : s.tmp.file(c.tmpdir);

    vt::Run run = vt::runVell({"-f", s.fifo}, in, {"TMPDIR=" + tmpdir});
    reader.finish();

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(s.tmp.list().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReplayFaults,
    testing::Values(
        FaultCase{"MissingTmpdir", nullptr, "missing",
                  "Can't create tmpfile: No such file or directory\n"},
        FaultCase{"ReadFailure", "/", "",
                  "Read from stdin failed: Is a directory\n"
                  "Error copying stdout to pipe(1) and tmpfile (close expected)\n"}),
    vt::CaseName());

} // namespace

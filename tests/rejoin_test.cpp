// Readers that close and open the FIFO again, at once or after a pause,
// once or twice, in every mode: each run either hands the last opening the
// whole stream with status 0, or fails loudly.  None may end 0 with a cut
// stream.  The runs of a row go several at a time, as on a loaded machine.
#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::FifoReader;
using vt::TempDir;

#ifdef VELL_PORTABLE
constexpr bool WatchesPipes = false;
#else
constexpr bool WatchesPipes = true;
#endif

// Opens the FIFO `openings` times: every opening but the last takes `take`
// bytes and closes, pausing pauseMs after the close; the last reads all.
// With overlap, the second opening is made before the first, which takes
// nothing, is closed: a probe beside the reader.
std::function<void(FifoReader &)> reopener(int openings, int pauseMs, size_t take,
                                           bool overlap = false)
{
    return [=](FifoReader &r) {
        for (int i = 0; i < openings - 1; i++) {
            int fd = r.open();
            if (fd < 0)
                return;
            int next = overlap ? r.open() : -1;
            if (take > 0)
                r.read(fd, take);
            close(fd);
            if (next >= 0) {
                r.parts.push_back(r.readAll(next));
                close(next);
                return;
            }
            FifoReader::pause(pauseMs);
        }
        int fd = r.open();
        if (fd < 0)
            return;
        r.parts.push_back(r.readAll(fd));
        close(fd);
    };
}

enum Expect { Right, Loud, Either };

struct RejoinCase {
    const char *name;
    std::vector<std::string> options;
    int openings;
    int pauseMs;
    size_t take;
    Expect expect;
    bool pathLeft = false; // a second link keeps the path as it is
    bool overlap = false;
    bool needsWatch = false; // only a watch can see it
};

struct Tally {
    int right = 0, loud = 0, wrong = 0, silent = 0;
};

// One run: a random input larger than the FIFO holds, the reader, vell.
void oneRun(const RejoinCase &c, unsigned seed, Tally *t)
{
    TempDir dir;
    std::string fifo = vt::makeFifo(dir);
    if (c.pathLeft) {
        EXPECT_EQ(link(fifo.c_str(), dir.file("second-link").c_str()), 0);
    }
    std::mt19937 rng(seed);
    std::string input =
        vt::pattern(std::uniform_int_distribution<size_t>(300000, 3000000)(rng), seed);
    std::string in = vt::writeFile(dir, "in", input);
    FifoReader reader(fifo, reopener(c.openings, c.pauseMs, c.take, c.overlap));
    std::vector<std::string> args = {"-t", "5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(fifo);

    vt::Run run = vt::runVell(args, vt::openRead(in), {"TMPDIR=" + dir.path});
    reader.finish();

    bool whole = !reader.parts.empty() && reader.parts.back() == input;
    if (run.status == 0 && whole)
        t->right++;
    else if (run.status != 0)
        t->loud++;
    else
        t->wrong++;
    if (run.status != 0 && run.err.empty())
        t->silent++;
    EXPECT_FALSE(run.timedOut);
}

class Rejoin : public testing::TestWithParam<RejoinCase>
{
};

TEST_P(Rejoin, NeverEndsWellWithACutStream)
{
    const RejoinCase &c = GetParam();
    if (c.needsWatch && !WatchesPipes)
        GTEST_SKIP() << "built without the Linux-only code, a single pass cannot see a "
                        "reader that closes and opens again at once";
    const int parallel = 4, rounds = 3;
    unsigned base = static_cast<unsigned>(vt::testSeed(c.name));
    std::vector<Tally> tallies(parallel);
    for (int r = 0; r < rounds; r++) {
        std::vector<std::thread> runs;
        for (int i = 0; i < parallel; i++)
            runs.emplace_back(oneRun, std::cref(c), base + r * parallel + i, &tallies[i]);
        for (auto &t : runs)
            t.join();
    }
    Tally all;
    for (const Tally &t : tallies) {
        all.right += t.right;
        all.loud += t.loud;
        all.wrong += t.wrong;
        all.silent += t.silent;
    }
    std::cerr << c.name << ": " << all.right << " right, " << all.loud << " loud, "
              << all.wrong << " wrong, of " << parallel * rounds << "\n";
    EXPECT_EQ(all.wrong, 0) << "ended 0 with a cut stream";
    EXPECT_EQ(all.silent, 0) << "failed without a line";
    Expect expect = c.pathLeft && !WatchesPipes ? Loud : c.expect; // refused
    if (expect == Right) {
        EXPECT_EQ(all.right, parallel * rounds);
    }
    if (expect == Loud) {
        EXPECT_EQ(all.loud, parallel * rounds);
    }
}

const std::vector<std::string> Single = {};
const std::vector<std::string> Replay = {"-f"};
const std::vector<std::string> ReplayWait = {"-f", "-w", "1"};

INSTANTIATE_TEST_SUITE_P(
    Readers, Rejoin,
    testing::Values(
        RejoinCase{"SingleReadsOnce", Single, 1, 0, 0, Right},
        RejoinCase{"SingleReopensAtOnce", Single, 2, 0, 1, Loud, false, false, true},
        RejoinCase{"SingleReopensAfterAPause", Single, 2, 50, 1, Loud},
        RejoinCase{"SingleOpensThrice", Single, 3, 0, 1, Loud, false, false, true},
        RejoinCase{"SingleProbeBesideTheReader", Single, 2, 0, 0, Right, false, true},
        RejoinCase{"ReplayReopensAtOnce", Replay, 2, 0, 1, Right},
        RejoinCase{"ReplayReopensAfterAPause", Replay, 2, 50, 1, Right},
        RejoinCase{"ReplayOpensThriceAtOnce", Replay, 3, 0, 1, Loud},
        RejoinCase{"ReplayOpensThriceWithPauses", Replay, 3, 50, 1, Loud},
        RejoinCase{"WaitReadsOnce", ReplayWait, 1, 0, 0, Right},
        RejoinCase{"WaitReopensAtOnce", ReplayWait, 2, 0, 1, Right},
        RejoinCase{"WaitProbeTakesNothing", ReplayWait, 2, 0, 0, Right},
        RejoinCase{"WaitOpensThrice", ReplayWait, 3, 0, 1, Loud},
        RejoinCase{"PathLeftReopensAtOnce", Replay, 2, 0, 1, Either, true},
        RejoinCase{"PathLeftReopensAfterAPause", Replay, 2, 100, 1, Right, true},
        RejoinCase{"PathLeftOpensThrice", Replay, 3, 0, 1, Loud, true},
        RejoinCase{"PathLeftWaitOpensThrice", ReplayWait, 3, 0, 1, Loud, true}),
    vt::CaseName());

} // namespace

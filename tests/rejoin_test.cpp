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

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::FifoReader;
using vt::TempDir;

constexpr bool WatchesPipes = vt::LinuxOnly;

// Opens the FIFO `openings` times: every opening but the last takes `take`
// bytes and closes, pausing pauseMs after the close; the last reads all.
// With overlap, the reader opens twice and closes the first opening, which
// took nothing, before it reads the second: a probe beside the reader.
std::function<void(FifoReader &)> reopener(int openings, int pauseMs, size_t take,
                                           bool overlap = false)
{
    if (!overlap) {
        std::vector<size_t> takes(static_cast<size_t>(openings - 1), take);
        takes.push_back(vt::All);
        return vt::openings(takes, pauseMs);
    }
    return [](FifoReader &r) {
        int fd = r.open();
        int next = fd < 0 ? -1 : r.open();
        if (fd >= 0)
            close(fd);
        if (next >= 0) {
            r.parts.push_back(r.readAll(next));
            close(next);
        }
    };
}

enum Expect { Right, Loud, Either };

// How the FIFO is set up: as it is; with a second link, or as a FIFO whose
// owner vell (run as nobody) cannot give, both of which keep the path as it
// is; reached through a symbolic link; or with a second link where the run
// can have no watch (strace makes inotify_init1 fail).
enum Setup { Plain, SecondLink, OtherUser, Symlink, NoWatch };

struct RejoinCase {
    const char *name;
    std::vector<std::string> options;
    int openings;
    int pauseMs;
    size_t take;
    Expect expect;
    Setup setup = Plain;
    bool overlap = false;
    bool needsWatch = false; // only a watch can see it
};

// Sets the stage up for c; returns the operand, with the prefix of the
// command that runs vell and its environment in *prefix and *env.
std::string setUp(const RejoinCase &c, const TempDir &dir, const std::string &fifo,
                  std::vector<std::string> *prefix, std::vector<std::string> *env)
{
    *env = {"TMPDIR=" + dir.path};
    if (c.setup == SecondLink || c.setup == NoWatch) {
        EXPECT_EQ(link(fifo.c_str(), dir.file("second-link").c_str()), 0);
    }
    if (c.setup == NoWatch) {
        *prefix = {"strace",    "-qq", "-o",
                   "/dev/null", "-e",  "inject=inotify_init1:error=EMFILE"};
        env->push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    if (c.setup == OtherUser) {
        EXPECT_EQ(chmod(dir.path.c_str(), 0777), 0);
        EXPECT_EQ(chmod(fifo.c_str(), 0666), 0);
        *prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    if (c.setup != Symlink)
        return fifo;
    EXPECT_EQ(symlink(fifo.c_str(), dir.file("link").c_str()), 0);
    return dir.file("link");
}

struct Tally {
    int right = 0, loud = 0, wrong = 0, silent = 0;
};

// One run: a random input larger than the FIFO holds, the reader, vell.
void oneRun(const RejoinCase &c, unsigned seed, Tally *t)
{
    TempDir dir;
    std::string fifo = vt::makeFifo(dir);
    std::vector<std::string> prefix, env;
    std::string operand = setUp(c, dir, fifo, &prefix, &env);
    std::mt19937 rng(seed);
    std::string input =
        vt::pattern(std::uniform_int_distribution<size_t>(300000, 3000000)(rng), seed);
    std::string in = vt::writeFile(dir, "in", input);
    FifoReader reader(fifo, reopener(c.openings, c.pauseMs, c.take, c.overlap));
    std::vector<std::string> args = {"-t", "5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(operand);

    vt::Run run = vt::runVell(args, vt::openRead(in), env, 20000, prefix);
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
    if (c.setup == OtherUser && (geteuid() != 0 || !vt::have("setpriv")))
        GTEST_SKIP() << "a FIFO of another user needs root and setpriv to set up";
    if (c.setup == NoWatch && !vt::have("strace"))
        GTEST_SKIP() << "strace is not installed";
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
    // Where the path stays and nothing can watch it, the replay is refused.
    bool left = c.setup == SecondLink || c.setup == OtherUser;
    Expect expect = (left && !WatchesPipes) || c.setup == NoWatch ? Loud : c.expect;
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
        RejoinCase{"SingleReopensAtOnce", Single, 2, 0, 1, Loud, Plain, false, true},
        RejoinCase{"SingleReopensAfterAPause", Single, 2, 50, 1, Loud},
        RejoinCase{"SingleOpensThrice", Single, 3, 0, 1, Loud, Plain, false, true},
        RejoinCase{"SingleProbeBesideTheReader", Single, 2, 0, 0, Right, Plain, true},
        RejoinCase{"ReplayReopensAtOnce", Replay, 2, 0, 1, Right},
        RejoinCase{"ReplayReopensAfterAPause", Replay, 2, 50, 1, Right},
        RejoinCase{"ReplayOpensThriceAtOnce", Replay, 3, 0, 1, Loud},
        RejoinCase{"ReplayOpensThriceWithPauses", Replay, 3, 50, 1, Loud},
        RejoinCase{"WaitReadsOnce", ReplayWait, 1, 0, 0, Right},
        RejoinCase{"WaitReopensAtOnce", ReplayWait, 2, 0, 1, Right},
        RejoinCase{"WaitProbeTakesNothing", ReplayWait, 2, 0, 0, Right},
        RejoinCase{"WaitOpensThrice", ReplayWait, 3, 0, 1, Loud},
        RejoinCase{"PathLeftReopensAtOnce", Replay, 2, 0, 1, Either, SecondLink},
        RejoinCase{"PathLeftReopensAfterAPause", Replay, 2, 100, 1, Right, SecondLink},
        RejoinCase{"PathLeftOpensThrice", Replay, 3, 0, 1, Loud, SecondLink},
        RejoinCase{"PathLeftWaitOpensThrice", ReplayWait, 3, 0, 1, Loud, SecondLink},
        RejoinCase{"OtherUserReopensAtOnce", Replay, 2, 0, 1000, Either, OtherUser},
        RejoinCase{"OtherUserReopensAfterAPause", Replay, 2, 100, 1000, Right, OtherUser},
        RejoinCase{"SymlinkReopensAtOnce", Replay, 2, 0, 1000, Right, Symlink},
        RejoinCase{"NoWatchReopensAtOnce", Replay, 2, 0, 1000, Loud, NoWatch}),
    vt::CaseName());

} // namespace

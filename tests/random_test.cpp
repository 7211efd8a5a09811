// Randomized round trips: random sizes, block sizes, first parts and input
// pieces, with and without -f.  The seed is printed; VELL_TEST_SEED replays it.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::FifoReader;
using vt::TempDir;

constexpr int Shards = 8;
constexpr int TrialsPerShard = 40;

// Kept in a static because testSeed may draw a new value on each call, while the generator and the
// trace message must agree on one.
unsigned long baseSeed()
{
    static const unsigned long seed = vt::testSeed("randomized round trips");
    return seed;
}

struct Trial {
    size_t size;
    int blockSize;
    bool replay;
    size_t firstPart;
    std::vector<size_t> pieces; // empty: standard input is a file
    int pauseUs;

    std::string describe() const
    {
        std::string s =
            "size " + std::to_string(size) + ", -b " + std::to_string(blockSize) +
            (replay ? ", -f, first part " + std::to_string(firstPart) : "") + ", pieces";
        for (size_t p : pieces)
            s += " " + std::to_string(p);
        return s + ", pause " + std::to_string(pauseUs) + " us";
    }
};

// Every pick advances rng, so adding, dropping or reordering one changes the later trials of the
// same seed, and seeds noted earlier no longer replay the same cases.
Trial makeTrial(std::mt19937_64 &rng, int index)
{
    auto pick = [&rng](size_t lo, size_t hi) {
        return std::uniform_int_distribution<size_t>(lo, hi)(rng);
    };
    Trial t;
    t.blockSize = 512 * static_cast<int>(pick(1, 16));
    // The sizes where a block boundary falls come first in every shard.
    const size_t edges[] = {0, 1, 511, 512, 4095, 4096, 4097};
    if (index < 7)
        t.size = edges[index];
    else if (index < 9)
        t.size = static_cast<size_t>(t.blockSize) * pick(1, 40);
    else
        t.size = pick(0, 1) ? pick(0, 20000) : pick(0, 400000);
    t.replay = pick(0, 1) == 1;
    switch (pick(0, 3)) {
    case 0:
        // The first opening then closes without having read anything.
        t.firstPart = 0;
        break;
    case 1:
        t.firstPart = pick(0, t.size);
        break;
    case 2:
        t.firstPart = t.size + pick(1, 100000); // more than there is
        break;
    default:
        t.firstPart = pick(1, 70000);
    }
    if (pick(0, 2) != 0) {
        size_t n = pick(1, 5);
        for (size_t i = 0; i < n; i++)
            t.pieces.push_back(pick(0, 3) == 0 ? pick(1, 7) : pick(1, 9000));
        // Pause in some trials, where the pieces are few enough to keep the
        // trial short.
        size_t total = 0;
        for (size_t p : t.pieces)
            total += p;
        // Estimates the number of writes as size over mean piece: 10000 bytes in pieces {100, 300}
        // give 10000 * 2 / 400 = 50. Pieces are at least 1, so total is not 0. At 500 writes of
        // 300 us the pauses add about 0.15 s.
        size_t count = t.size * t.pieces.size() / total;
        t.pauseUs = count <= 500 && pick(0, 1) == 0 ? static_cast<int>(pick(1, 300)) : 0;
    } else {
        t.pauseUs = 0;
    }
    return t;
}

void runTrial(const Trial &t, unsigned seed)
{
    TempDir dir;
    TempDir tmp;
    std::string fifo = vt::makeFifo(dir);
    std::string input = vt::pattern(t.size, seed);
    // Constructed for file input too, but then with no data, so its thread ends at once; the
    // single piece is a placeholder.
    vt::SlowWriter writer(t.pieces.empty() ? "" : input,
                          t.pieces.empty() ? std::vector<size_t>{1} : t.pieces,
                          t.pauseUs);
    int in = t.pieces.empty() ? vt::openRead(vt::writeFile(dir, "in", input))
                              : writer.takeReadEnd();
    // Started before vell, because runVell returns only once vell has ended and the FIFO needs its
    // reader meanwhile.
    FifoReader reader(fifo, t.replay ? vt::probeThenRead(t.firstPart) : vt::readOnce());
    std::vector<std::string> args = {"-t", "20", "-b", std::to_string(t.blockSize)};
    if (t.replay)
        args.push_back("-f");
    args.push_back(fifo);

    vt::Run run = vt::runVell(args, in, {"TMPDIR=" + tmp.path});
    // Joins the reader's thread, so this must come before parts is examined.
    reader.finish();

    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // Fatal, unlike the checks around it, because back() below needs a part to exist.
    ASSERT_EQ(reader.parts.size(), t.replay ? 2u : 1u) << run.err;
    EXPECT_EQ(reader.parts.back().size(), input.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, which can reach
    // 400000 bytes.
    EXPECT_TRUE(reader.parts.back() == input);
    if (t.replay)
        EXPECT_TRUE(tmp.list().empty()) << "the recording is removed";
    else
        EXPECT_EQ(run.err, "Bytes written: " + std::to_string(t.size) + "\n");
}

class RandomRoundTrips : public testing::TestWithParam<int>
{
};

TEST_P(RandomRoundTrips, EveryTrialDeliversTheInputExactly)
{
    int shard = GetParam();
    // Gives each shard a generator seed of its own: base seed 5 yields 40 to 47, and 6 starts at
    // 48.
    std::mt19937_64 rng(baseSeed() * Shards + static_cast<unsigned long>(shard));
    // Stops at the first failing trial, so the trace names the one to replay.
    for (int i = 0; i < TrialsPerShard && !HasFailure(); i++) {
        Trial t = makeTrial(rng, i);
        SCOPED_TRACE("seed " + std::to_string(baseSeed()) + ", shard " +
                     std::to_string(shard) + ", trial " + std::to_string(i) + ": " +
                     t.describe());
        runTrial(t, static_cast<unsigned>(rng()));
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomRoundTrips, testing::Range(0, Shards));

} // namespace

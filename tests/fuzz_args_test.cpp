// Random command lines: whatever the arguments, vell ends by itself with
// status 0 or 1 (125 to 127 for a line that forms a command), writes
// nothing on standard output (but for --help and --version, and a
// command's own output) and dies of no signal.
// The seed is printed; VELL_TEST_SEED replays it.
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

// Shards small enough that a sanitizer's build on a busy machine runs
// each well within its time.
constexpr int Shards = 8;
constexpr int LinesPerShard = 250;

unsigned long baseSeed()
{
    static const unsigned long seed = vt::testSeed("argument fuzzing");
    return seed;
}

const std::vector<std::string> Options = {
    "-b",      "-t", "-f", "-bf", "-fb", "-tf", "-ft",    "-ff", "-b512", "-t1",
    "-fb1024", "--", "-",  "-x",  "-?",  "-:",  "--help", "-bt", "-f-",   "-b-1"};

const std::vector<std::string> Values = {
    "0",          "1",           "-1",
    "511",        "512",         "513",
    "1024",       "4096",        "65536",
    "700",        "3000",        "29999",
    "30000",      "30001",       "2147483647",
    "2147483648", "-2147483648", "-2147483649",
    "4294967296", "4294967808",  "99999999999999999999",
    "+512",       " 512",        "\t1024",
    "512abc",     "0x200",       "1e3",
    "",           " ",           "-",
    "+",          "--1",         "00000000000000512",
    "1.5",        "\xff\xfe",    "\xc3\xa9",
    "\x80",       "512\n",       "-0"};

// Values both -b and -t accept, in the forms they accept.
const std::vector<std::string> Valid = {"512",  "1024",  "4096",  "8192",
                                        " 512", "1024k", "+1536", "3072\n"};

std::string randomBytes(std::mt19937_64 &rng)
{
    std::string s(std::uniform_int_distribution<size_t>(0, 12)(rng), '\0');
    for (auto &c : s)
        c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng));
    return s;
}

// A random command line: mostly option-value pairs and one of operands at
// the end, so that many lines get past the options; the rest is noise of
// every kind.
std::vector<std::string> randomLine(std::mt19937_64 &rng,
                                    const std::vector<std::string> &operands)
{
    auto pick = [&rng](size_t n) {
        return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
    };
    std::vector<std::string> args;
    size_t n = pick(5);
    for (size_t k = 0; k < n; k++) {
        size_t kind = pick(10);
        if (kind < 5) {
            args.push_back(Options[pick(2)]); // -b or -t
            args.push_back(pick(2) ? Valid[pick(Valid.size())]
                                   : Values[pick(Values.size())]);
        } else if (kind < 7) {
            args.push_back("-f");
        } else if (kind < 8) {
            args.push_back(Options[pick(Options.size())]);
        } else if (kind < 9) {
            args.push_back(Values[pick(Values.size())]);
        } else {
            args.push_back(randomBytes(rng));
        }
    }
    size_t ops = pick(8) == 0 ? pick(3) : 1;
    for (size_t k = 0; k < ops; k++) {
        size_t at = pick(8) == 0 ? pick(args.size() + 1) : args.size();
        args.insert(args.begin() + static_cast<long>(at),
                    operands[pick(operands.size())]);
    }
    return args;
}

class ArgumentFuzzing : public testing::TestWithParam<int>
{
};

TEST_P(ArgumentFuzzing, AlwaysEndsWithZeroOrOne)
{
    int shard = GetParam();
    std::mt19937_64 rng(baseSeed() * Shards + static_cast<unsigned long>(shard));
    TempDir dir;
    TempDir tmp;
    std::string fifo = vt::makeFifo(dir);
    std::string reg = vt::writeFile(dir, "regular", "data");
    std::string missing = dir.file("missing");
    // A reader that opens the FIFO again and again and drains it, so that
    // every run with the FIFO as operand (with -f too) can complete.
    FifoReader drainer(fifo, [](FifoReader &r) {
        while (!r.stopping())
            vt::readOnce()(r);
    });
    const std::vector<std::string> operands = {fifo, reg, missing, dir.path};

    for (int i = 0; i < LinesPerShard && !HasFailure(); i++) {
        std::vector<std::string> args = randomLine(rng, operands);
        std::string line;
        for (auto &a : args)
            line += " '" + a + "'";
        SCOPED_TRACE("seed " + std::to_string(baseSeed()) + ", shard " +
                     std::to_string(shard) + ", line " + std::to_string(i) + ":" + line);

        vt::Run run =
            vt::runVell(args, vt::openRead("/dev/null"), {"TMPDIR=" + tmp.path}, 10000);
        EXPECT_FALSE(run.timedOut);
        // A line with {}, or with an explicit --, may be a command, whose
        // program (a path of the test's, or random bytes) cannot be run: 126
        // or 127 then, or 125 for the command form's own failures and usage
        // errors.
        bool command = false;
        for (auto &a : args)
            command = command || a.find("{}") != std::string::npos || a == "--";
        EXPECT_TRUE(run.status == 0 || run.status == 1 ||
                    (command && run.status >= 125 && run.status <= 127))
            << "status " << run.status << "\n"
            << run.err;
        // Only --help and --version among the options answer on standard
        // output, and a command the line runs may write there too.
        bool answers = false;
        for (auto &a : args)
            answers = answers || a == "--help" || a == "--version";
        if (!answers && !command) {
            EXPECT_EQ(run.out, "");
        }
        // The first argument is an option wherever the operands begin.
        if (!args.empty() && (args[0] == "--help" || args[0] == "--version")) {
            EXPECT_EQ(run.status, 0);
            EXPECT_NE(run.out, "");
        }
    }
    drainer.finish();
    EXPECT_TRUE(tmp.list().empty());
}

INSTANTIATE_TEST_SUITE_P(Shards, ArgumentFuzzing, testing::Range(0, Shards));

} // namespace

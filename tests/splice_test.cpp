// -r from a regular file: whole blocks spliced into the FIFO, the recording
// of -f copied alongside, the read/write path wherever splicing cannot
// serve.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::FifoReader;
using vt::pattern;
using vt::TempDir;

constexpr bool CanSplice = vt::LinuxOnly; // the portable build reads and writes

// Calls of name that strace saw move bytes.
int succeeded(const std::string &trace, const std::string &name)
{
    int n = 0;
    for (const std::string &line : vt::lines(trace)) {
        size_t eq = line.rfind(" = ");
        if (line.rfind(name + "(", 0) == 0 && eq != std::string::npos &&
            atol(line.c_str() + eq + 3) > 0)
            n++;
    }
    return n;
}

// Every read a reader makes of block-sized requests: the lengths of each.
// It pauses now and then, so that vell meets a full pipe too.
std::function<void(FifoReader &)> blockReads(size_t blockSize, std::vector<size_t> *lens)
{
    return [blockSize, lens](FifoReader &r) {
        int fd = r.open();
        if (fd < 0)
            return;
        std::string got, buf(blockSize, '\0');
        ssize_t n;
        while ((n = read(fd, &buf[0], blockSize)) > 0) {
            lens->push_back(static_cast<size_t>(n));
            got.append(buf, 0, static_cast<size_t>(n));
            if (lens->size() % 16 == 0)
                FifoReader::pause(1);
        }
        r.parts.push_back(got);
        close(fd);
    };
}

struct ReadCase {
    const char *name;
    int blockSize;
    bool fromFile; // a file is spliced; a pipe is read and written
};

class WholeBlocks : public testing::TestWithParam<ReadCase>
{
};

// The reader sees whole blocks, but for the last, on either path.
TEST_P(WholeBlocks, EveryReadButTheLastIsABlock)
{
    const ReadCase &c = GetParam();
    TempDir dir;
    std::string fifo = vt::makeFifo(dir);
    std::string input = pattern((3 << 20) + 100, 5);
    vt::SlowWriter writer(c.fromFile ? "" : input, {65536}, 0);
    int in =
        c.fromFile ? vt::openRead(vt::writeFile(dir, "in", input)) : writer.takeReadEnd();
    std::vector<size_t> lens;
    FifoReader reader(fifo, blockReads(static_cast<size_t>(c.blockSize), &lens));

    vt::Run run =
        vt::runVell({"-b", std::to_string(c.blockSize), "-r", "1048576", fifo}, in);
    reader.finish();

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(reader.parts.size(), 1u);
    EXPECT_TRUE(reader.parts[0] == input);
    ASSERT_FALSE(lens.empty());
    for (size_t i = 0; i + 1 < lens.size(); i++)
        ASSERT_EQ(lens[i], static_cast<size_t>(c.blockSize)) << "read " << i;
    EXPECT_EQ(lens.back(), input.size() % static_cast<size_t>(c.blockSize));
}

INSTANTIATE_TEST_SUITE_P(Paths, WholeBlocks,
                         testing::Values(ReadCase{"Splice4096", 4096, true},
                                         ReadCase{"Splice8192", 8192, true},
                                         ReadCase{"Splice65536", 65536, true},
                                         ReadCase{"ReadWrite4096", 4096, false},
                                         ReadCase{"ReadWrite8192", 8192, false},
                                         ReadCase{"ReadWrite65536", 65536, false}),
                         vt::CaseName());

struct SpliceCase {
    const char *name;
    size_t size;
    std::vector<std::string> options;
    off_t start;        // where the input's position stands when vell begins
    std::string inject; // a fault strace injects, or empty
    bool spliced;       // whether the FIFO is to get its bytes by splice
};

class Spliced : public testing::TestWithParam<SpliceCase>
{
};

// The bytes are exact whatever the size, through splice where it can serve
// and through reads and writes where it cannot or is refused; with -f the
// reader that closes and reopens gets all of it on its second opening.
TEST_P(Spliced, DeliversTheInputExactly)
{
    const SpliceCase &c = GetParam();
    if (!vt::have("strace"))
        GTEST_SKIP() << "strace is not installed";
    vt::Stage s;
    std::string input = pattern(c.size, 9);
    int in = vt::openRead(vt::writeFile(s.dir, "in", input));
    ASSERT_EQ(lseek(in, c.start, SEEK_SET), c.start);
    std::string want = input.substr(static_cast<size_t>(c.start));
    bool replay = c.options[0] == "-f";
    FifoReader reader(s.fifo, replay ? vt::probeThenRead(65536, 50) : vt::readOnce());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-r", "1048576", s.fifo});
    std::string trace = s.dir.file("trace");
    std::vector<std::string> strace = {"strace", "-qq", "-o",
                                       trace,    "-e",  "trace=splice,copy_file_range"};
    if (!c.inject.empty())
        strace.insert(strace.end(), {"-e", "inject=" + c.inject});

    vt::Run run =
        vt::runVell(args, in, s.env({"ASAN_OPTIONS=detect_leaks=0"}), 20000, strace);
    reader.finish();

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(reader.parts.size(), replay ? 2u : 1u) << run.err;
    EXPECT_EQ(reader.parts.back().size(), want.size());
    EXPECT_TRUE(reader.parts.back() == want);
    if (!replay) {
        EXPECT_EQ(run.err, "Bytes written: " + std::to_string(want.size()) + "\n");
    }
    std::string calls = vt::slurp(trace);
    EXPECT_EQ(succeeded(calls, "splice") > 0, c.spliced && CanSplice) << calls;
    EXPECT_TRUE(s.tmp.list().empty());
}

const std::string Refused = "splice:error=EINVAL";

INSTANTIATE_TEST_SUITE_P(
    Inputs, Spliced,
    testing::Values(
        SpliceCase{"Empty", 0, {"-b", "4096"}, 0, "", false},
        SpliceCase{"OneByte", 1, {"-b", "4096"}, 0, "", true},
        SpliceCase{"UnderAPage", 4095, {"-b", "4096"}, 0, "", true},
        SpliceCase{"APage", 4096, {"-b", "4096"}, 0, "", true},
        SpliceCase{"OverAPage", 4097, {"-b", "4096"}, 0, "", true},
        SpliceCase{"MiBAndOne", (1 << 20) + 1, {"-b", "4096"}, 0, "", true},
        SpliceCase{"LargeBlocks", (3 << 20) + 7, {"-b", "65536"}, 0, "", true},
        SpliceCase{"BlocksOfLessThanAPage", 100000, {"-b", "1024"}, 0, "", false},
        SpliceCase{"StartOffThePage", 100000, {"-b", "4096"}, 100, "", false},
        SpliceCase{"StartOnAPage", 100000, {"-b", "4096"}, 8192, "", true},
        SpliceCase{"SpliceRefused", 100000, {"-b", "4096"}, 0, Refused, false},
        SpliceCase{"Replay", (3 << 20) + 5, {"-f"}, 0, "", true},
        SpliceCase{"ReplayRecordedThroughTheBuffer",
                   (3 << 20) + 5,
                   {"-f"},
                   0,
                   "copy_file_range:error=EXDEV",
                   true},
        SpliceCase{"ReplaySpliceRefused", (3 << 20) + 5, {"-f"}, 0, Refused, false}),
    vt::CaseName());

} // namespace

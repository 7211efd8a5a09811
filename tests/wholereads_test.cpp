// Whole blocks on every path, while vell puts several blocks in one write
// where it can: a reader that asks for a block, or for 64 KiB, sees every
// read but the last hold a whole number of blocks, from a file (spliced),
// from a pipe (read and written), and on a replay (the recording, then the
// rest), in both forms, with the machine busy and several runs at once.
// A write that the full FIFO cut short would show to a reader only in the
// rare moment it drains the FIFO to that point; the trace of one run of
// each three shows every write itself.
#include <climits>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

// Processes that spin while a test runs, so that vell and its reader are
// preempted at any point; each ends itself after a minute if left.
struct Load {
    explicit Load(int n)
    {
        for (int i = 0; i < n; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                alarm(60);
                for (;;)
                    continue;
            }
            EXPECT_GT(pid, 0);
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~Load()
    {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
        }
    }
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;
    std::vector<pid_t> pids;
};

enum Source { File, Pipe };

struct WholeCase {
    const char *name;
    bool command; // the command form, else the FIFO form with -r 1M
    int block;
    int readSize; // what the reader asks for a read
    Source source;
    int opens;  // the reader's openings: the last reads it all
    int slowMs; // the reader's pause after each read of its last opening
};

class WholeReads : public testing::TestWithParam<WholeCase>
{
};

// What the traced writes and splices into a FIFO of the run moved: each a
// whole number of blocks but the run's last, which is the input's tail.
void expectWholeWrites(const std::string &trace, int block, size_t size)
{
    std::regex into("^\\d+ +(?:write\\(\\d+<[^>]*fifo[^>]*>|splice\\([^,]*, [^,]*, "
                    "\\d+<[^>]*fifo[^>]*>).* = (\\d+)$");
    std::vector<long> moved;
    for (const std::string &line : vt::lines(trace)) {
        std::smatch m;
        if (std::regex_match(line, m, into) && std::stol(m[1]) > 0)
            moved.push_back(std::stol(m[1]));
    }
    ASSERT_FALSE(moved.empty()) << trace.substr(0, 2000);
    long tail = static_cast<long>(size % static_cast<size_t>(block));
    for (size_t i = 0; i < moved.size(); i++) {
        bool last = i + 1 == moved.size();
        EXPECT_TRUE(moved[i] % block == 0 || (last && moved[i] % block == tail))
            << "move " << i << " of " << moved.size() << ": " << moved[i] << " bytes";
    }
}

void wholeTrial(const WholeCase &c, unsigned seed)
{
    vt::Stage s;
    std::string input = vt::pattern((2 << 20) + 100, seed);
    std::vector<std::string> reader = {REOPENER_PATH,
                                       c.command ? "{}" : s.fifo,
                                       std::to_string(c.opens),
                                       "1000",
                                       "0",
                                       "",
                                       std::to_string(c.slowMs),
                                       std::to_string(c.readSize),
                                       std::to_string(c.block)};
    // A pipe is fed in uneven pieces, so that vell holds from one block to
    // many when it writes.
    vt::SlowWriter writer(c.source == Pipe ? input : "", {100000, 7000, 300000, 4096}, 0);
    int in = c.source == File ? vt::openRead(vt::writeFile(s.dir, "in", input))
                              : writer.takeReadEnd();
    std::vector<std::string> args = {"-b", std::to_string(c.block)};
    std::string trace = s.dir.file("trace");
    std::vector<std::string> strace;
    if (seed % 3 == 0 && vt::have("strace"))
        strace = {"strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=write,splice"};
    std::string out;
    vt::Run run;
    if (c.command) {
        args.push_back("--");
        args.insert(args.end(), reader.begin(), reader.end());
        run = vt::runCommand(s.tmp, args, in, 60000, strace).run;
        out = run.out;
    } else {
        vt::Process consumer(reader);
        if (c.opens > 1)
            args.push_back("-f");
        args.insert(args.end(), {"-r", "1M", s.fifo});
        // LeakSanitizer cannot run under a tracer.
        run = vt::runVell(
            args, in,
            s.env(strace.empty()
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"}),
            60000, strace);
        int status = consumer.finish(60000);
        EXPECT_EQ(status, 0) << "the reader's status";
        out = consumer.output;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(out, vt::digest(input));
    if (!strace.empty())
        expectWholeWrites(vt::slurp(trace), c.block, input.size());
}

TEST_P(WholeReads, EveryReadButTheLastIsWholeBlocks)
{
    const WholeCase &c = GetParam();
    if (!vt::LinuxOnly && c.block > PIPE_BUF)
        GTEST_SKIP() << "built without the Linux-only code, vell cannot know the FIFO's "
                        "room, and a block above PIPE_BUF may be cut";
    Load load(2);
    for (int round = 0; round < 2; round++) {
        std::vector<std::thread> runs;
        for (int i = 0; i < 3; i++)
            runs.emplace_back(wholeTrial, c, static_cast<unsigned>(round * 3 + i));
        for (std::thread &t : runs)
            t.join();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WholeReads,
    testing::Values(
        // Up to the atomic size of a pipe, several blocks a write.
        WholeCase{"Fifo512FromPipeReadBlock", false, 512, 512, Pipe, 1, 0},
        WholeCase{"Fifo512FromPipeRead64K", false, 512, 65536, Pipe, 1, 0},
        WholeCase{"Fifo2048FromPipeRead64KSlow", false, 2048, 65536, Pipe, 1, 1},
        // Blocks of whole pages: as many as the FIFO has room for.
        WholeCase{"Fifo4096FromPipeReadBlock", false, 4096, 4096, Pipe, 1, 0},
        WholeCase{"Fifo4096FromPipeRead64KSlow", false, 4096, 65536, Pipe, 1, 1},
        WholeCase{"Fifo8192FromPipeRead64K", false, 8192, 65536, Pipe, 1, 0},
        WholeCase{"Fifo65536FromPipeReadBlockSlow", false, 65536, 65536, Pipe, 1, 1},
        // Blocks of whole pages that do not divide the FIFO's size: a write
        // that the full FIFO cut short would leave part of a block there.
        WholeCase{"Fifo12288FromPipeReadBlockSlow", false, 12288, 12288, Pipe, 1, 1},
        WholeCase{"Command20480FromPipeReadThreeSlow", true, 20480, 61440, Pipe, 1, 1},
        WholeCase{"Command12288FromFileReadBlockSlow", true, 12288, 12288, File, 1, 1},
        WholeCase{"Fifo4096FromFileRead64K", false, 4096, 65536, File, 1, 0},
        WholeCase{"Fifo512FromFileRead64K", false, 512, 65536, File, 1, 0},
        WholeCase{"Fifo65536FromFileReadBlockSlow", false, 65536, 65536, File, 1, 1},
        WholeCase{"FifoReplay4096FromPipeRead64K", false, 4096, 65536, Pipe, 2, 0},
        WholeCase{"FifoReplay4096FromFileReadBlock", false, 4096, 4096, File, 2, 0},
        WholeCase{"Command4096FromPipeReadBlock", true, 4096, 4096, Pipe, 1, 0},
        WholeCase{"Command512FromPipeRead64K", true, 512, 65536, Pipe, 1, 0},
        WholeCase{"Command65536FromPipeRead64KSlow", true, 65536, 65536, Pipe, 1, 1},
        WholeCase{"Command8192FromFileReadBlock", true, 8192, 8192, File, 1, 0},
        WholeCase{"CommandReplay4096FromPipeRead64K", true, 4096, 65536, Pipe, 3, 0},
        WholeCase{"CommandReplay16384FromFileRead64KSlow", true, 16384, 65536, File, 2,
                  1},
        // Blocks larger than a new pipe: each FIFO, the reopening's too, is
        // grown to hold one, or a write would go in the kernel's parts.
        WholeCase{"CommandReplay1MFromPipeReadBlock", true, 1 << 20, 1 << 20, Pipe, 2, 0},
        WholeCase{"FifoReplay1MFromPipeReadBlock", false, 1 << 20, 1 << 20, Pipe, 2, 0}),
    vt::CaseName());

} // namespace

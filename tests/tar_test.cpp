// GNU tar as the consumer: on a compressed archive it reads the start to
// learn the compression, closes, and opens the archive again in a child
// process at once; on a plain one it reads once.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

extern char **environ;

namespace
{

using vt::TempDir;

// A tree of a few files of pattern bytes, size bytes in all, archived with
// the given tar flag (empty: no compression).
std::string makeArchive(const TempDir &dir, size_t size, const std::string &flag)
{
    std::string tree = dir.file("tree");
    mkdir(tree.c_str(), 0700);
    for (int i = 0; i < 4; i++)
        vt::writeFile(
            dir, "tree/f" + std::to_string(i),
            vt::pattern(size / 4 + static_cast<size_t>(i), static_cast<unsigned>(i)));
    std::string archive = dir.file("archive");
    std::string cmd = "tar -C " + dir.path + " -c " + flag + " -f " + archive + " tree";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return archive;
}

struct Extraction {
    vt::Run vell;
    int tarStatus = -1;
    bool same = false;
};

// Feeds archive through vell (args, then the FIFO) to tar -xf FIFO in a
// directory of its own, and compares what tar extracted with the tree.
Extraction extract(const TempDir &dir, const std::string &archive,
                   const std::vector<std::string> &args, int n)
{
    Extraction e;
    std::string fifo = vt::makeFifo(dir, "fifo" + std::to_string(n));
    std::string out = dir.file("out" + std::to_string(n));
    mkdir(out.c_str(), 0700);
    std::string tar = "tar", x = "-xf", c = "-C";
    char *argv[] = {&tar[0], &x[0], &fifo[0], &c[0], &out[0], nullptr};
    const int fds[3] = {-1, -1, -1};
    pid_t pid = vt::spawn(argv, environ, fds);
    std::vector<std::string> all = args;
    all.push_back(fifo);

    e.vell = vt::runVell(all, vt::openRead(archive), {"TMPDIR=" + dir.path}, 60000);
    bool timedOut = false;
    e.tarStatus = pid == -1 ? -1 : vt::reap(pid, 30000, &timedOut);
    std::string cmd = "diff -r " + dir.file("tree") + " " + out + "/tree >/dev/null";
    e.same = system(cmd.c_str()) == 0;
    return e;
}

struct ArchiveCase {
    const char *name;
    const char *flag;
    const char *tool;
    size_t size;
};

class TarThroughReplay : public testing::TestWithParam<ArchiveCase>
{
};

// Several at a time, as a loaded machine runs them: every extraction whole.
TEST_P(TarThroughReplay, ExtractsEveryArchiveWhole)
{
    const ArchiveCase &c = GetParam();
    if (!vt::have("tar") || !vt::have(c.tool))
        GTEST_SKIP() << "tar or " << c.tool << " is not installed";
    TempDir dir;
    std::string archive = makeArchive(dir, c.size, c.flag);
    const int parallel = 6, rounds = 3;
    int failures = 0;
    for (int r = 0; r < rounds; r++) {
        std::vector<Extraction> got(parallel);
        std::vector<std::thread> runs;
        for (int i = 0; i < parallel; i++)
            runs.emplace_back([&, i] {
                got[i] = extract(dir, archive, {"-t", "30", "-f"}, r * parallel + i);
            });
        for (auto &t : runs)
            t.join();
        for (auto &e : got) {
            EXPECT_EQ(e.vell.status, 0) << e.vell.err;
            if (e.vell.status != 0 || e.tarStatus != 0 || !e.same)
                failures++;
        }
    }
    EXPECT_EQ(failures, 0) << "of " << parallel * rounds << " extractions";
}

INSTANTIATE_TEST_SUITE_P(
    Archives, TarThroughReplay,
    testing::Values(ArchiveCase{"SmallGzip", "-z", "gzip", 300000},
                    ArchiveCase{"LargeGzip", "-z", "gzip", 6 << 20},
                    ArchiveCase{"SmallZstd", "--zstd", "zstd", 300000},
                    ArchiveCase{"LargeZstd", "--zstd", "zstd", 6 << 20}),
    vt::CaseName());

// With -w, tar on an archive of unknown compression ends well either way:
// a plain one is read once, and the wait for a reopening ends the run.
TEST(TarWithWait, PlainAndCompressedBothSucceed)
{
    if (!vt::have("tar") || !vt::have("gzip"))
        GTEST_SKIP() << "tar or gzip is not installed";
    // The plain archive has no padding after its end-of-archive blocks:
    // tar stops reading there, and would otherwise close before the end.
    for (const char *flag : {"-b 1", "-z"}) {
        bool plain = flag[1] == 'b';
        SCOPED_TRACE(plain ? "plain" : "compressed");
        TempDir dir;
        std::string archive = makeArchive(dir, 500000, flag);
        struct stat st;
        ASSERT_EQ(stat(archive.c_str(), &st), 0);

        Extraction e = extract(dir, archive, {"-f", "-w", "2"}, 0);

        EXPECT_EQ(e.vell.status, 0) << e.vell.err;
        EXPECT_EQ(e.tarStatus, 0);
        EXPECT_TRUE(e.same);
        std::vector<std::string> l = vt::lines(e.vell.err);
        ASSERT_FALSE(l.empty());
        if (!plain)
            EXPECT_EQ(l.back().rfind("p(2): Bytes written from  stdin: ", 0), 0u);
        else
            EXPECT_EQ(l.back(), "No second opening within 2 s; the first received all " +
                                    std::to_string(st.st_size) + " bytes");
    }
}

// A plain archive as GNU tar writes it by default, padded to its record
// size: tar extracts every file and may close with the padding unread,
// which the FIFO form cannot tell from a cut and fails, with the lines the
// manual's EXAMPLES names; or tar reads to the end, and the run ends 0.
// Both are right, counted; the command form ends with tar's status.
TEST(TarWithPadding, FifoFormEndsAsTheManualSays)
{
    if (!vt::have("tar"))
        GTEST_SKIP() << "tar is not installed";
    TempDir dir;
    std::string archive = makeArchive(dir, 900000, "");
    struct stat st;
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    std::string size = std::to_string(st.st_size);
    // The manual's -f -w 5, with a shorter wait: only the wait differs.
    for (bool replay : {false, true}) {
        SCOPED_TRACE(replay ? "-f -w 1" : "single pass");
        const int parallel = 4, rounds = 5;
        int failed = 0, ended = 0;
        for (int r = 0; r < rounds; r++) {
            std::vector<Extraction> got(parallel);
            std::vector<std::thread> runs;
            for (int i = 0; i < parallel; i++)
                runs.emplace_back([&, i] {
                    std::vector<std::string> args = {"-t", "30"};
                    if (replay)
                        args.insert(args.end(), {"-f", "-w", "1"});
                    got[i] = extract(dir, archive, args,
                                     (replay ? 100 : 0) + r * parallel + i);
                });
            for (auto &t : runs)
                t.join();
            for (const Extraction &e : got) {
                EXPECT_EQ(e.tarStatus, 0);
                EXPECT_TRUE(e.same);
                std::vector<std::string> l = vt::lines(e.vell.err);
                if (e.vell.status == 0) {
                    ended++;
                    EXPECT_EQ(l.back(), replay
                                            ? "No second opening within 1 s; the first "
                                              "received all " +
                                                  size + " bytes"
                                            : "Bytes written: " + size)
                        << e.vell.err;
                    continue;
                }
                failed++;
                EXPECT_EQ(e.vell.status, 1);
                if (replay) {
                    ASSERT_FALSE(l.empty());
                    EXPECT_EQ(l.back().rfind("No second opening within 1 s; the first "
                                             "received ",
                                             0),
                              0u)
                        << e.vell.err;
                    EXPECT_NE(l.back().find(" bytes before its close"), std::string::npos)
                        << e.vell.err;
                } else {
                    EXPECT_NE(e.vell.err.find("Can't write to pipe: Broken pipe\n"),
                              std::string::npos)
                        << e.vell.err;
                }
            }
        }
        std::cerr << (replay ? "-f -w 1" : "single pass") << ": " << failed
                  << " failed as the manual says, " << ended << " ended 0, of "
                  << parallel * rounds << "\n";
    }
}

struct CommandCase {
    const char *name;
    const char *flag;
    const char *tool;
    bool fromAPipe;
};

class TarRunByVell : public testing::TestWithParam<CommandCase>
{
};

// Run by vell, GNU tar's reopening of a compressed archive is served with
// no option at all, from a file or from a pipe, and the run is quiet.
TEST_P(TarRunByVell, ExtractsTheWholeTreeWithoutOptions)
{
    const CommandCase &c = GetParam();
    if (!vt::have("tar") || !vt::have(c.tool))
        GTEST_SKIP() << "tar or " << c.tool << " is not installed";
    TempDir dir, tmp;
    std::string archive = makeArchive(dir, 2 << 20, c.flag);
    std::string out = dir.file("out");
    mkdir(out.c_str(), 0700);
    std::ifstream file(archive, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    vt::SlowWriter writer(c.fromAPipe ? bytes : "", {65536}, 0);
    int in = c.fromAPipe ? writer.takeReadEnd() : vt::openRead(archive);

    vt::Run run = vt::runVell({"--", "tar", "-xf", "{}", "-C", out}, in,
                              {"TMPDIR=" + tmp.path}, 60000);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(tmp.list().empty());
    EXPECT_EQ(system(("diff -r " + dir.file("tree") + " " + out + "/tree").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Archives, TarRunByVell,
                         testing::Values(CommandCase{"GzipFile", "-z", "gzip", false},
                                         CommandCase{"GzipPipe", "-z", "gzip", true},
                                         CommandCase{"Bzip2File", "-j", "bzip2", false},
                                         CommandCase{"Bzip2Pipe", "-j", "bzip2", true},
                                         CommandCase{"XzFile", "-J", "xz", false},
                                         CommandCase{"XzPipe", "-J", "xz", true},
                                         CommandCase{"ZstdFile", "--zstd", "zstd", false},
                                         CommandCase{"ZstdPipe", "--zstd", "zstd", true}),
                         vt::CaseName());

} // namespace

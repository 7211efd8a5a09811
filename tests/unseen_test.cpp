// What vell does where it cannot see or do what it relies on: a recording
// that the file-size limit refuses, the keeper killed alone, kcmp denied,
// no /proc, a user's fanotify groups spent, a reader that comes back to
// the first pipe before its twin has the name.  Never a good run failed,
// never a cut stream with status 0; what is off is said.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::FifoReader;
using vt::TempDir;

// The pids of the children of pid, as the system lists them.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                    "/children");
    std::vector<pid_t> out;
    for (long c; f >> c;)
        out.push_back(static_cast<pid_t>(c));
    return out;
}

// Whether pid still runs (a zombie has ended).
bool running(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() &&
           stat[paren + 2] != 'Z';
}

std::string comm(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

struct LimitCase {
    const char *name;
    bool command;                   // the command form, else the FIFO form with -f
    std::vector<std::string> limit; // prlimit's option
};

class FileSizeLimit : public testing::TestWithParam<LimitCase>
{
};

} // namespace

// A file-size limit that the recording meets at the start of a batch of
// the splice path, or in its middle, stops the recording; the input goes
// on to the first opening, whole, and the run ends 0 (it took the refusal
// for the end of the input, and ended 0 with the first megabyte).
TEST_P(FileSizeLimit, StopsTheRecordingNotTheInput)
{
    const LimitCase &c = GetParam();
    if (!vt::have("prlimit"))
        GTEST_SKIP() << "needs prlimit";
    vt::Stage s;
    std::string input = vt::pattern(8 << 20, 3);
    int in = vt::openRead(vt::writeFile(s.dir, "in", input));
    std::vector<std::string> prefix = {"prlimit"};
    prefix.insert(prefix.end(), c.limit.begin(), c.limit.end());
    prefix.push_back("--");
    if (c.command) {
        vt::CommandRun r = vt::runCommand(
            s.tmp, {"--", "sh", "-c", "cat < \"$1\"", "sh", "{}"}, in, 20000, prefix);
        EXPECT_EQ(r.run.status, 0) << r.run.err;
        EXPECT_TRUE(r.run.out == input) << "got " << r.run.out.size() << " bytes";
        return;
    }
    FifoReader reader(s.fifo, vt::readOnce());
    vt::Run run = vt::runVell({"-f", "-r", "1M", s.fifo}, in, s.env(), 20000, prefix);
    reader.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(reader.parts.size(), 1u);
    EXPECT_TRUE(reader.parts[0] == input) << "got " << reader.parts[0].size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FileSizeLimit,
    testing::Values(LimitCase{"CommandNothing", true, {"--fsize=0"}},
                    LimitCase{"CommandAtABatch", true, {"--fsize=1048576"}},
                    LimitCase{"CommandInABatch", true, {"--fsize=1572864"}},
                    LimitCase{"FifoAtABatch", false, {"--fsize=1048576"}},
                    LimitCase{"FifoInABatch", false, {"--fsize=1572864"}}),
    vt::CaseName());

// The keeper, killed alone, takes the consumer with it; what the consumer
// started is given to vell, which kills it before it lets go of the FIFO:
// nothing of the consumer's runs on, nothing reads the end of a cut
// stream, and vell ends at once with 125.  The keeper has a name of its
// own, so that a signal sent to vell by name does not reach it.
TEST(Keeper, KilledAloneLeavesNothingOfTheConsumer)
{
    if (!vt::LinuxOnly)
        GTEST_SKIP() << "built without the Linux-only code, the consumer's own processes "
                        "cannot be found";
    TempDir tmp, dir;
    std::string out = dir.file("out");
    vt::Child vell({"--", "sh", "-c", "cat \"$1\" > \"$2\"", "sh", "{}", out},
                   {"TMPDIR=" + tmp.path, "ASAN_OPTIONS=detect_leaks=0"});
    std::string block(65536, 'x');
    ASSERT_EQ(write(vell.input, block.data(), block.size()),
              static_cast<ssize_t>(block.size()));
    std::vector<pid_t> keeper, consumer, below;
    ASSERT_TRUE(vt::within(5000, [&] {
        keeper = childrenOf(vell.pid);
        consumer = keeper.empty() ? consumer : childrenOf(keeper[0]);
        below = consumer.empty() ? below : childrenOf(consumer[0]);
        return !below.empty();
    })) << "the consumer's cat did not start";
    EXPECT_EQ(comm(keeper[0]), "fifo-keeper");
    EXPECT_EQ(comm(vell.pid), "vell");

    ASSERT_EQ(kill(keeper[0], SIGKILL), 0);
    bool timedOut = false;
    int status = vt::reap(vell.pid, 5000, &timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 125);
    EXPECT_TRUE(vell.awaitErr("The consumer's keeper ended before the consumer"))
        << vell.errText;
    for (pid_t p : consumer)
        EXPECT_TRUE(vt::within(2000, [p] { return !running(p); })) << "the consumer runs";
    for (pid_t p : below)
        EXPECT_TRUE(vt::within(2000, [p] { return !running(p); })) << "its cat runs on";
    EXPECT_TRUE(vt::within(2000, [&] { return tmp.list().empty(); }));
}

// Where kcmp is denied (a container's seccomp filter), a consumer whose two
// processes share one opening is served, not taken for two openings; vell
// says that it cannot count them.
TEST(Unseen, KcmpDeniedIsNoSecondOpening)
{
    if (!vt::LinuxOnly || !vt::have("strace"))
        GTEST_SKIP() << "needs the Linux-only code and strace";
    TempDir tmp, dir;
    // More than the FIFO holds (1 MiB from a file), so that the openings are
    // counted once cat, which sh runs on its descriptor, reads: before, sh
    // alone may hold the one descriptor, and nothing needs comparing.
    std::string input = vt::pattern(3000000, 4);
    std::vector<std::string> deny = {
        "strace", "-f",       "-qq", "-e", "trace=kcmp", "-e", "inject=kcmp:error=EPERM",
        "-o",     "/dev/null"};
    vt::CommandRun r =
        vt::runCommand(tmp, {"--", "sh", "-c", "exec 3<\"$1\"; cat <&3", "sh", "{}"},
                       vt::openRead(vt::writeFile(dir, "in", input)), 20000, deny);
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_TRUE(r.run.out == input);
    EXPECT_NE(r.run.err.find("the consumer's openings of the FIFO can't be counted "
                             "(Operation not permitted)"),
              std::string::npos)
        << r.run.err;
}

// Without /proc, the command form cannot watch its FIFOs, serves as the
// build without the Linux-only code does, and says so whatever -v.
TEST(Unseen, WithoutProcTheCommandFormSaysSo)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer cannot run a program without /proc";
#endif
    if (!vt::LinuxOnly || geteuid() != 0 || !vt::have("unshare"))
        GTEST_SKIP() << "needs the Linux-only code, root and unshare";
    TempDir tmp, dir;
    std::string input = vt::pattern(300000, 5);
    vt::CommandRun r = vt::runCommand(
        tmp, {"--", "cat", "{}"}, vt::openRead(vt::writeFile(dir, "in", input)), 20000,
        {"unshare", "-m", "sh", "-c", "umount -l /proc && exec \"$@\"", "sh"});
    if (r.run.err.find("umount") != std::string::npos)
        GTEST_SKIP() << "cannot take /proc away here: " << r.run.err;
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_TRUE(r.run.out == input);
    EXPECT_NE(r.run.err.find("vell: the FIFO's openings can't be watched"),
              std::string::npos)
        << r.run.err;
}

// A user whose fanotify groups are spent: the FIFO form serves its reader
// and says that two readers at once would not be told apart.
TEST(Unseen, SpentFanotifyGroupsAreSaid)
{
    if (!vt::LinuxOnly || geteuid() != 0 || !vt::have("setpriv"))
        GTEST_SKIP() << "needs the Linux-only code, root and setpriv";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    std::string fifo = vt::makeFifo(dir);
    ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
    std::string input = vt::pattern(200000, 6);
    std::string in = vt::writeFile(dir, "in", input);
    // Copies the user can reach, wherever the build is.
    std::string vell = dir.file("vell"), spend = dir.file("spend");
    ASSERT_EQ(system(("cp " + std::string(VELL_PATH) + " " + vell + " && cp " +
                      std::string(SPEND_PATH) + " " + spend)
                         .c_str()),
              0);
    // A user of its own per test process, whose groups nothing else needs.
    std::string user = std::to_string(40000 + getpid() % 10000);
    FifoReader reader(fifo, vt::readOnce());
    // runVell puts its own vell after the prefix: the shell runs the copy
    // in its place.
    vt::Run run = vt::runVell(
        {"-t", "10", fifo}, vt::openRead(in), {"ASAN_OPTIONS=detect_leaks=0"}, 20000,
        {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", spend, "sh",
         "-c", "shift; exec \"$0\" \"$@\"", vell});
    reader.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(reader.parts.size(), 1u);
    EXPECT_TRUE(reader.parts[0] == input);
    EXPECT_NE(
        run.err.find("the openings of other processes can't be told apart (fanotify: "
                     "Too many open files)"),
        std::string::npos)
        << run.err;
}

// With -f, a reader that opens, closes before it takes anything and opens
// again at once may come back to the first pipe before the second
// opening's FIFO has the name: it reads the whole stream there, and the run
// ends 0 at once, without waiting for a reopening that has come.
TEST(Unseen, ReaderBackOnTheFirstPipeIsServed)
{
    if (!vt::LinuxOnly)
        GTEST_SKIP() << "built without the Linux-only code, vell cannot see the reader "
                        "come back, and waits for a second opening";
    std::string input = vt::pattern(300000, 7);
    for (int trial = 0; trial < 10; trial++) {
        SCOPED_TRACE(trial);
        vt::Stage s;
        // The first opening takes nothing, the second all, without a pause.
        FifoReader reader(s.fifo, vt::openings({0, vt::All}));
        auto start = std::chrono::steady_clock::now();
        vt::Run run =
            vt::runVell({"-f", "-t", "5", s.fifo},
                        vt::openRead(vt::writeFile(s.dir, "in", input)), s.env());
        reader.finish();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_LT(vt::msSince(start), 4000) << "waited for a reopening that had come";
        ASSERT_EQ(reader.parts.size(), 2u);
        EXPECT_TRUE(reader.parts[1] == input);
    }
}

// Where no watch can be had (no /proc, or no inotify instance left), the
// command form serves as the portable build does: a consumer that takes a
// first part, closes and opens again at once, in one process or in two,
// gets the whole stream on its last opening, and the run ends with its
// status, as root and as another user.  (A write end of vell's own that the
// wait for an opening took twice once kept the reader from its end of
// file, and the run waited for ever.)
struct UnwatchedCase {
    const char *name;
    bool noProc;   // else inotify_init1 fails with EMFILE
    bool asNobody; // else as the test's user
    const char *consumer;
};

class Unwatched : public testing::TestWithParam<UnwatchedCase>
{
};

TEST_P(Unwatched, ProbeAndReopenAtOnceEndsWithTheStatus)
{
    const UnwatchedCase &c = GetParam();
#ifdef __SANITIZE_ADDRESS__
    if (c.noProc)
        GTEST_SKIP() << "AddressSanitizer cannot run a program without /proc";
#endif
    if (!vt::LinuxOnly)
        GTEST_SKIP() << "the portable build has no watch to lose";
    if (!vt::have(c.noProc ? "unshare" : "strace") ||
        (c.asNobody && (geteuid() != 0 || !vt::have("setpriv"))))
        GTEST_SKIP() << "needs " << (c.noProc ? "unshare" : "strace")
                     << (c.asNobody ? ", root and setpriv" : "");
    TempDir dir, tmp;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    ASSERT_EQ(chmod(tmp.path.c_str(), 0777), 0);
    // Copies another user can reach, wherever the build is.
    std::string vell = dir.file("vell"), reopener = dir.file("reopener");
    ASSERT_EQ(system(("cp " + std::string(VELL_PATH) + " " + vell + " && cp " +
                      std::string(REOPENER_PATH) + " " + reopener)
                         .c_str()),
              0);
    std::vector<std::string> prefix;
    if (c.asNobody)
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (c.noProc) {
        // An empty tmpfs over /proc in a mount namespace of its own (and,
        // for another user, a user namespace that allows the mount).
        prefix.insert(prefix.end(), {"unshare", c.asNobody ? "-rm" : "-m", "sh", "-c",
                                     "mount -t tmpfs tmpfs /proc && exec \"$@\"", "sh"});
    } else {
        prefix.insert(prefix.end(),
                      {"strace", "-f", "-qq", "-e", "trace=inotify_init1", "-e",
                       "inject=inotify_init1:error=EMFILE", "-o", "/dev/null"});
    }
    // runVell puts its own vell after the prefix: the shell runs the copy.
    prefix.insert(prefix.end(), {"sh", "-c", "shift; exec \"$0\" \"$@\"", vell});
    std::string input = vt::pattern(3000000, 9);
    std::string in = vt::writeFile(dir, "in", input);
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    std::string consumer = c.consumer;
    for (size_t at; (at = consumer.find("REOPENER")) != std::string::npos;)
        consumer.replace(at, 8, reopener);
    int served = 0;
    for (int trial = 0; trial < 20; trial++) {
        SCOPED_TRACE(trial);
        vt::CommandRun r =
            vt::runCommand(tmp, {"-w", "5", "--", "sh", "-c", consumer, "sh", "{}"},
                           vt::openRead(in), 10000, prefix);
        if (trial == 0 && r.run.err.find("can't be watched") == std::string::npos)
            GTEST_SKIP() << "the watch could not be taken away here: " << r.run.err;
        ASSERT_FALSE(r.run.timedOut) << "waited for an end of file that never came";
        EXPECT_EQ(r.run.status, 0) << r.run.err;
        EXPECT_EQ(r.run.out, vt::digest(input));
        served += r.run.status == 0 && r.run.out == vt::digest(input);
    }
    std::cerr << c.name << ": " << served << " of 20 served\n";
}

INSTANTIATE_TEST_SUITE_P(
    Unseen, Unwatched,
    testing::Values(
        UnwatchedCase{"NoProcOneProcess", true, false, "exec REOPENER \"$1\" 2 1000 0"},
        UnwatchedCase{"NoProcThreeOpenings", true, false,
                      "exec REOPENER \"$1\" 3 1000 0"},
        UnwatchedCase{"NoProcTwoProcesses", true, false,
                      "head -c 1000 \"$1\" >/dev/null && exec REOPENER \"$1\" 1 0 0"},
        UnwatchedCase{"NoProcAsNobody", true, true, "exec REOPENER \"$1\" 2 1000 0"},
        UnwatchedCase{"NoInotifyOneProcess", false, false,
                      "exec REOPENER \"$1\" 2 1000 0"},
        UnwatchedCase{"NoInotifyThreeOpenings", false, false,
                      "exec REOPENER \"$1\" 3 1000 0"},
        UnwatchedCase{"NoInotifyTwoProcesses", false, false,
                      "head -c 1000 \"$1\" >/dev/null && exec REOPENER \"$1\" 1 0 0"},
        UnwatchedCase{"NoInotifyAsNobody", false, true, "exec REOPENER \"$1\" 2 1000 0"}),
    vt::CaseName());

// A TMPDIR that runs out of inodes once the first FIFOs are made: a FIFO
// for a further opening that cannot be made stops the serving of further
// openings (the name goes, and a reopening fails in the consumer's words),
// and never fails a run whose consumer was served.
TEST(Unseen, NoInodeForAFurtherFifoStopsServingOnly)
{
    if (geteuid() != 0 || !vt::have("unshare"))
        GTEST_SKIP() << "needs root and unshare, to mount a small tmpfs";
    TempDir dir, tmp;
    std::string input = vt::pattern(3000000, 11);
    std::string in = vt::writeFile(dir, "in", input);
    // The test's TMPDIR, in a mount namespace of vell's own, is a tmpfs of
    // five inodes: its root, the recording, the private directory, two
    // FIFOs.
    std::vector<std::string> prefix = {
        "unshare",
        "-m",
        "sh",
        "-c",
        "mount -t tmpfs -o nr_inodes=5 tmpfs \"$TMPDIR\" && exec \"$@\"",
        "sh"};
    struct {
        const char *consumer;
        // It reopens: whether the inodes of the FIFOs it is done with are
        // free when the next is made depends on when its closes complete.
        bool reopens;
    } rows[] = {{"exec \"$2\" \"$1\" 1 0 0", false},
                {"exec \"$2\" \"$1\" 3 1000 0", true},
                {"exec \"$2\" \"$1\" 12 1000 0", true}};
    for (const auto &row : rows) {
        int served = 0, refused = 0;
        for (int trial = 0; trial < 20; trial++) {
            SCOPED_TRACE(std::string(row.consumer) + ", trial " + std::to_string(trial));
            vt::CommandRun r = vt::runCommand(
                tmp, {"-v", "--", "sh", "-c", row.consumer, "sh", "{}", REOPENER_PATH},
                vt::openRead(in), 20000, prefix);
            if (r.run.err.find("mount:") != std::string::npos)
                GTEST_SKIP() << "cannot mount a tmpfs here: " << r.run.err;
            ASSERT_FALSE(r.run.timedOut);
            if (r.run.status == 0 && r.run.out == vt::digest(input)) {
                served++;
                continue;
            }
            // A reopening past the FIFOs that could be made fails in the
            // consumer's own words, with vell's line of why.
            EXPECT_TRUE(row.reopens) << r.run.err;
            EXPECT_EQ(r.run.status, 2) << r.run.err;
            EXPECT_NE(r.run.err.find("vell: no further opening is served: a FIFO for it "
                                     "can't be made in "),
                      std::string::npos)
                << r.run.err;
            EXPECT_NE(r.run.err.find("No such file or directory"), std::string::npos)
                << r.run.err;
            refused++;
        }
        std::cerr << row.consumer << ": " << served << " served, " << refused
                  << " refused in the consumer's words, of 20\n";
        EXPECT_EQ(served + refused, 20);
    }
    EXPECT_TRUE(tmp.list().empty());
}

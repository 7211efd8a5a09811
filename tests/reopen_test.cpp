// vell -f and the second opening: a reader that reopens at once never gets
// the first pipe's stale bytes, the FIFO that takes the operand's place is
// the original's twin, the fallbacks still serve, and what is opened or
// read back is checked.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::FifoReader;
using vt::pattern;
using vt::TempDir;

// Keeps the FIFO's inode from being freed, and its number taken by a FIFO
// made later, without opening the FIFO for reading or writing.
int keepInode(const std::string &path)
{
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    EXPECT_NE(fd, -1) << path;
    return fd;
}

struct stat lstatOf(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

struct InstantCase {
    const char *name;
    int pauseMs; // between the first close and the reopen
    bool pipe;   // standard input a pipe rather than a file
};

class InstantReopen : public testing::TestWithParam<InstantCase>
{
};

// The first opening's reader leaves up to a pipe's worth of bytes unread; a
// reopen that came before vell let go of that pipe used to read them.
TEST_P(InstantReopen, AlwaysGetsTheWholeInputOnce)
{
    const InstantCase &c = GetParam();
    const int runs = 25;
    int failures = 0;
    for (int i = 0; i < runs && !HasFailure(); i++) {
        vt::Stage s;
        std::string input = pattern(300000, static_cast<unsigned>(i));
        vt::SlowWriter writer(c.pipe ? input : "", {65536}, 0);
        int in = c.pipe ? writer.takeReadEnd()
                        : vt::openRead(vt::writeFile(s.dir, "in", input));
        FifoReader reader(s.fifo, vt::probeThenRead(1000, c.pauseMs));

        vt::Run run = vt::runVell({"-t", "20", "-f", s.fifo}, in, s.env());
        reader.finish();

        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(reader.parts.size(), 2u) << run.err;
        if (reader.parts[1] != input)
            failures++;
    }
    EXPECT_EQ(failures, 0) << "of " << runs << " runs";
}

INSTANTIATE_TEST_SUITE_P(Readers, InstantReopen,
                         testing::Values(InstantCase{"NoPauseFromAFile", 0, false},
                                         InstantCase{"NoPauseFromAPipe", 0, true},
                                         InstantCase{"OneMsFromAFile", 1, false},
                                         InstantCase{"OneMsFromAPipe", 1, true}),
                         vt::CaseName());

// Built without the Linux-only code, nothing watches the FIFO, nor are
// extended attributes seen.
constexpr bool WatchesPipes = vt::LinuxOnly;
constexpr bool SeesAttributes = vt::LinuxOnly;

// After the run the operand is a FIFO again, with the original's mode,
// owner and group, but another inode: the first pipe went with the old one.
TEST(Replacement, LeavesATwinOfTheOriginalAndNoTemporaryName)
{
    vt::Stage s;
    ASSERT_EQ(chmod(s.fifo.c_str(), 0604), 0);
    gid_t group = geteuid() == 0 ? 65534 : getegid();
    ASSERT_EQ(chown(s.fifo.c_str(), geteuid(), group), 0);
    struct stat before = lstatOf(s.fifo);
    int original = keepInode(s.fifo);
    std::string input = pattern(100000);
    FifoReader reader(s.fifo, vt::probeThenRead(5000, 50));

    vt::Run run = vt::runVell({"-f", s.fifo},
                              vt::openRead(vt::writeFile(s.tmp, "in", input)), s.env());
    reader.finish();

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(reader.parts.size(), 2u);
    EXPECT_TRUE(reader.parts[1] == input);
    struct stat after = lstatOf(s.fifo);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino) << "the FIFO was replaced";
    close(original);
    EXPECT_EQ(s.dir.list(), std::vector<std::string>{"fifo"});
    EXPECT_EQ(s.tmp.list(), std::vector<std::string>{"in"});
}

// Where the new FIFO cannot be made exactly like the original, the path is
// left alone, vell says so and why before the first block, and the old way
// serves the reopen.
struct FallbackCase {
    const char *name;
    bool asNobody;   // run vell as an unprivileged user (needs root here)
    mode_t dirMode;  // of the FIFO's directory
    uid_t fifoOwner; // -1: the test's own user
    bool secondLink; // the FIFO has a second name
    const char *why; // the reason the line gives
};

class Fallback : public testing::TestWithParam<FallbackCase>
{
};

TEST_P(Fallback, LeavesThePathAndStillServesTheReopen)
{
    const FallbackCase &c = GetParam();
    if (c.asNobody && geteuid() != 0)
        GTEST_SKIP() << "running vell as another user needs root";
    vt::Stage s;
    std::vector<std::string> prefix;
    if (c.asNobody)
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(chmod(s.tmp.path.c_str(), 0777), 0);
    ASSERT_EQ(chmod(s.fifo.c_str(), 0666), 0);
    if (c.fifoOwner != static_cast<uid_t>(-1) || c.asNobody) {
        uid_t owner = c.fifoOwner != static_cast<uid_t>(-1) ? c.fifoOwner : 65534;
        ASSERT_EQ(chown(s.fifo.c_str(), owner, owner == 0 ? 0 : 65534), 0);
    }
    if (c.secondLink) {
        ASSERT_EQ(link(s.fifo.c_str(), s.dir.file("other").c_str()), 0);
    }
    std::vector<std::string> names = s.dir.list();
    ASSERT_EQ(chmod(s.dir.path.c_str(), c.dirMode), 0);
    struct stat before = lstatOf(s.fifo);
    std::string input = pattern(200000, 4);
    FifoReader reader(s.fifo, vt::probeThenRead(3000, 100));

    vt::Run run =
        vt::runVell({"-f", s.fifo}, vt::openRead(vt::writeFile(s.tmp, "in", input)),
                    s.env(), 20000, prefix);
    reader.finish();
    chmod(s.dir.path.c_str(), 0700);

    std::string line =
        std::string("Can't give the reopening a FIFO of its own: ") + c.why;
    if (WatchesPipes) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(vt::lines(run.err)[0], line);
        ASSERT_EQ(reader.parts.size(), 2u) << run.err;
        EXPECT_TRUE(reader.parts[1] == input);
    } else {
        // Nothing could tell a reader that rejoins the first pipe: the
        // replay is refused before any reader is connected.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, line + "\n");
        EXPECT_TRUE(reader.parts.empty() || reader.parts[0].empty());
    }
    struct stat after = lstatOf(s.fifo);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the path was left as it was";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(s.dir.list().size(), names.size()) << "no temporary name is left";
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, Fallback,
    testing::Values(FallbackCase{"ReadOnlyDirectory", true, 0555, static_cast<uid_t>(-1),
                                 false, "Permission denied"},
                    FallbackCase{"OwnerThatCannotBeGiven", true, 0777, 0, false,
                                 "owner not givable"},
                    FallbackCase{"SecondLink", false, 0700, static_cast<uid_t>(-1), true,
                                 "more than one link"}),
    vt::CaseName());

// A FIFO on a read-only file system cannot be replaced: with a watch the
// path stays and the reopening is served; without one the replay is
// refused before any reader is connected.
TEST(FallbackOnReadOnly, LeavesThePathOrRefuses)
{
    vt::Stage s;
    std::string mnt = s.dir.file("ro");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (system(("mount -t tmpfs -o size=64k tmpfs " + mnt + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string fifo = mnt + "/fifo";
    bool ready = mkfifo(fifo.c_str(), 0600) == 0 &&
                 system(("mount -o remount,ro " + mnt).c_str()) == 0;
    std::string input = pattern(200000, 5);
    FifoReader reader(fifo, vt::probeThenRead(3000, 100));

    vt::Run run = vt::runVell({"-t", "5", "-f", fifo},
                              vt::openRead(vt::writeFile(s.tmp, "in", input)), s.env());
    reader.finish();
    EXPECT_EQ(system(("umount " + mnt).c_str()), 0);

    ASSERT_TRUE(ready);
    std::string line =
        "Can't give the reopening a FIFO of its own: Read-only file system";
    EXPECT_EQ(vt::lines(run.err)[0], line) << run.err;
    EXPECT_EQ(run.status, WatchesPipes ? 0 : 1) << run.err;
    if (WatchesPipes) {
        ASSERT_EQ(reader.parts.size(), 2u) << run.err;
        EXPECT_TRUE(reader.parts[1] == input);
    }
    EXPECT_EQ(s.tmp.list(), std::vector<std::string>{"in"});
}

// What used to send vell the old way is carried over now: an access ACL
// and other extended attributes go to the new FIFO, and through a symbolic
// link the FIFO it names is replaced, the link left as it is.
// Gives the stage's FIFO an access ACL ("acl"), the attribute attr
// ("trusted"), or a symbolic link to it ("symlink").  Returns the operand,
// or "" where this system cannot.
std::string dress(const std::string &what, const vt::Stage &s, const std::string &attr)
{
    if (what == "acl" &&
        system(("setfacl -m u:65534:rw " + s.fifo + " 2>/dev/null").c_str()) != 0) {
        std::cerr << "no setfacl, or no ACLs on this file system: skipped\n";
        return "";
    }
    if (what == "trusted" && setxattr(s.fifo.c_str(), attr.c_str(), "v1", 2, 0) != 0) {
        std::cerr << "trusted.* attributes need CAP_SYS_ADMIN: skipped\n";
        return "";
    }
    if (what != "symlink")
        return s.fifo;
    EXPECT_EQ(symlink(s.fifo.c_str(), s.dir.file("link").c_str()), 0);
    return s.dir.file("link");
}

TEST(Replacement, CarriesAttributesAndFollowsALink)
{
    for (const char *what : {"acl", "trusted", "symlink"}) {
        SCOPED_TRACE(what);
        vt::Stage s;
        std::string attr =
            std::string(what) == "acl" ? "system.posix_acl_access" : "trusted.vell-test";
        std::string operand = dress(what, s, attr);
        if (operand.empty())
            continue;
        char value[256];
        ssize_t len = std::string(what) == "symlink"
                          ? 0
                          : getxattr(s.fifo.c_str(), attr.c_str(), value, sizeof value);
        ASSERT_GE(len, 0);
        struct stat before = lstatOf(s.fifo), link = lstatOf(operand);
        int original = keepInode(s.fifo);
        std::string input = pattern(200000, 4);
        FifoReader reader(operand, vt::probeThenRead(3000, 100));

        vt::Run run = vt::runVell(
            {"-f", operand}, vt::openRead(vt::writeFile(s.tmp, "in", input)), s.env());
        reader.finish();

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("Can't give"), std::string::npos) << run.err;
        ASSERT_EQ(reader.parts.size(), 2u) << run.err;
        EXPECT_TRUE(reader.parts[1] == input);
        struct stat after = lstatOf(s.fifo);
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced";
        close(original);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (operand != s.fifo) {
            EXPECT_EQ(lstatOf(operand).st_ino, link.st_ino) << "the link is as it was";
        }
        if (len > 0 && SeesAttributes) {
            char now[256];
            ssize_t n = getxattr(s.fifo.c_str(), attr.c_str(), now, sizeof now);
            EXPECT_TRUE(n == len && memcmp(now, value, static_cast<size_t>(n)) == 0);
        }
    }
}

// A symbolic link to another FIFO swapped in before the second opening: vell
// opens it, sees it is not the FIFO it made, and writes nothing to it.
TEST(SecondOpening, RefusesAFifoSwappedIn)
{
    vt::Stage s;
    std::string other = vt::makeFifo(s.dir, "other");
    std::string input = pattern(1 << 20); // more than the pipe holds
    std::string stolen = "unread";
    FifoReader reader(s.fifo, [&](FifoReader &r) {
        int fd = r.open();
        if (fd < 0)
            return;
        r.read(fd, 100);
        // Swapped before the close, so that the second opening comes after.
        std::string link = s.dir.file("link");
        bool swapped = symlink(other.c_str(), link.c_str()) == 0 &&
                       rename(link.c_str(), s.fifo.c_str()) == 0;
        close(fd);
        if (!swapped)
            return;
        fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            stolen = r.readAll(fd);
            close(fd);
        }
    });

    vt::Run run = vt::runVell({"-t", "10", "-f", s.fifo},
                              vt::openRead(vt::writeFile(s.tmp, "in", input)), s.env());
    reader.finish();

    EXPECT_EQ(run.status, 1);
    std::vector<std::string> l = vt::lines(run.err);
    ASSERT_GE(l.size(), 2u) << run.err;
    EXPECT_EQ(l[l.size() - 2], "Error: Outputfile is not a pipe") << run.err;
    EXPECT_EQ(stolen, "") << "nothing reaches the FIFO swapped in";
    EXPECT_EQ(s.tmp.list(), std::vector<std::string>{"in"});
}

// In a shared TMPDIR the recording's name may be swapped between the
// passes; what the second reader gets is still what vell recorded.
TEST(SecondOpening, SendsTheRecordingNotWhatItsNameNowHolds)
{
    vt::Stage s;
    std::string input = pattern(60000, 8);
    FifoReader reader(s.fifo, vt::probeThenRead(100, 0, [&s] {
                          for (auto &n : s.tmp.list())
                              if (n.rfind("vell", 0) == 0) {
                                  std::string decoy =
                                      vt::writeFile(s.tmp, "decoy", "not the input");
                                  rename(decoy.c_str(), s.tmp.file(n).c_str());
                              }
                      }));

    vt::Run run = vt::runVell({"-f", s.fifo},
                              vt::openRead(vt::writeFile(s.dir, "in", input)), s.env());
    reader.finish();

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(reader.parts.size(), 2u);
    EXPECT_TRUE(reader.parts[1] == input);
}

// What vell inherits: signals blocked, a file-size limit, a non-blocking
// standard input.
TEST(Inherited, BlockedSignalsStillReachTheirHandlers)
{
    vt::Stage s;
    std::string input = pattern(200000, 6);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigaddset(&block, SIGALRM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    FifoReader reader(s.fifo, vt::probeThenRead(1000, 50));
    vt::Run replay = vt::runVell(
        {"-f", s.fifo}, vt::openRead(vt::writeFile(s.dir, "in", input)), s.env());
    reader.finish();
    std::string lonely = vt::makeFifo(s.dir, "lonely");
    vt::Run timeout =
        vt::runVell({"-t", "1", lonely}, vt::openRead("/dev/null"), {}, 10000);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    EXPECT_EQ(replay.status, 0) << replay.err;
    ASSERT_EQ(reader.parts.size(), 2u);
    EXPECT_TRUE(reader.parts[1] == input);
    EXPECT_FALSE(timeout.timedOut) << "the alarm must end the wait";
    EXPECT_EQ(timeout.status, 1);
    EXPECT_EQ(timeout.err, "Timeout\n");
}

struct RecordingFaultCase {
    const char *name;
    std::string fault; // how TMPDIR or the recording fails
    bool reopen;       // the reader closes after 300000 bytes and reopens
    int status;
    std::string err;
};

class RecordingFault : public testing::TestWithParam<RecordingFaultCase>
{
};

// A recording that cannot be made fails the run before any consumer is
// connected; one that fails while recording stops, and the first opening
// is fed on: a reader that reads once gets every byte, and only a reopening,
// which nothing could serve, fails the run.
TEST_P(RecordingFault, NeverCutsTheFirstOpeningShort)
{
    const RecordingFaultCase &c = GetParam();
    vt::Stage s;
    std::string tmpdir = s.tmp.path;
    std::vector<std::string> prefix;
    if (c.fault == "missing")
        tmpdir = s.tmp.file("missing");
    if (c.fault == "file")
        tmpdir = vt::writeFile(s.tmp, "file", "x");
    if (c.fault == "fsize")
        prefix = {"prlimit", "--fsize=100000"};
    bool mounted =
        c.fault == "tmpfs" &&
        system(
            ("mount -t tmpfs -o size=128k tmpfs " + tmpdir + " 2>/dev/null").c_str()) ==
            0;
    if (c.fault == "tmpfs" && !mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string input = pattern(1 << 20, 8);
    FifoReader reader(s.fifo, c.reopen ? vt::probeThenRead(300000, 20) : vt::readOnce());

    vt::Run run = vt::runVell({"-f", "-w", "2", s.fifo},
                              vt::openRead(vt::writeFile(s.dir, "in", input)),
                              {"TMPDIR=" + tmpdir}, 20000, prefix);
    reader.finish();
    std::vector<std::string> left = vt::TempDir::listOf(tmpdir);
    if (mounted) {
        EXPECT_EQ(system(("umount " + tmpdir).c_str()), 0);
    }

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(run.timedOut);
    if (c.status == 0) {
        ASSERT_EQ(reader.parts.size(), 1u);
        EXPECT_TRUE(reader.parts[0] == input);
    }
    for (const std::string &part : reader.parts)
        EXPECT_TRUE(input.compare(0, part.size(), part) == 0) << "a wrong stream";
    EXPECT_TRUE(left.empty() || (left.size() == 1 && left[0] == "file"));
}

const std::string NoMore =
    "Error copying stdout to pipe(1) and tmpfile (close expected)\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, RecordingFault,
    testing::Values(
        RecordingFaultCase{"TmpdirMissing", "missing", false, 1,
                           "Can't create tmpfile: No such file or directory\n"},
        RecordingFaultCase{"TmpdirIsAFile", "file", true, 1,
                           "Can't create tmpfile: Not a directory\n"},
        RecordingFaultCase{"SmallTmpfsReadOnce", "tmpfs", false, 0,
                           "Bytes written: 1048576\n"},
        RecordingFaultCase{
            "SmallTmpfsReopened", "tmpfs", true, 1,
            "Got SIGIPE\nCan't write to tmpfile: No space left on device\n" + NoMore},
        RecordingFaultCase{"FileSizeLimitReadOnce", "fsize", false, 0,
                           "Bytes written: 1048576\n"},
        RecordingFaultCase{"FileSizeLimitReopened", "fsize", true, 1,
                           "Got SIGIPE\nCan't write to tmpfile: File too large\n" +
                               NoMore}),
    vt::CaseName());

// With read-ahead, what was read before the reader's close is recorded
// whatever its size: a close below the limit is served.
TEST(ReopenWait, ReadAheadNearTheLimitIsRecorded)
{
    vt::Stage s;
    std::string input = pattern(12 << 20, 5);
    vt::SlowWriter writer(input, {1 << 20}, 0);
    FifoReader reader(s.fifo, vt::probeThenRead(9500000, 50));

    vt::Run run =
        vt::runVell({"-f", "-r", "1048576", s.fifo}, writer.takeReadEnd(), s.env());
    reader.finish();

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(reader.parts.size(), 2u);
    EXPECT_TRUE(reader.parts[1] == input);
    EXPECT_TRUE(s.tmp.list().empty());
}

// From a file, -r grows the FIFO to the read size: the limit counts what
// the reader took, not what sits in the FIFO, so a close under the limit
// is served whatever the read size, and one past it is not.
TEST(ReopenWait, LimitCountsWhatTheReaderTook)
{
    struct {
        const char *readSize;
        size_t take;
        int status;
    } cases[] = {
        {"1048576", 9800000, 0}, {"65536", 9800000, 0}, {"1048576", 12500000, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.readSize) + " " + std::to_string(c.take));
        vt::Stage s;
        // The recording holds at most the limit, a block and the 1 MiB the
        // FIFO was grown to: a reader past that is not served.
        std::string input = pattern(14 << 20, 7);
        FifoReader reader(s.fifo, vt::probeThenRead(c.take, 50));

        vt::Run run =
            vt::runVell({"-t", "5", "-f", "-r", c.readSize, s.fifo},
                        vt::openRead(vt::writeFile(s.dir, "in", input)), s.env());
        reader.finish();

        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            ASSERT_EQ(reader.parts.size(), 2u);
            EXPECT_TRUE(reader.parts[1] == input);
        } else {
            EXPECT_NE(run.err.find("Limit for tempoary file exceeded\n"),
                      std::string::npos)
                << run.err;
        }
        EXPECT_TRUE(s.tmp.list().empty());
    }
}

// The limit is exact, and the same whatever the timing: a reader that took
// exactly the limit and opens again is served, one that took a byte more
// is not, each time, from a file or a pipe, with the FIFO grown to 1 MiB
// so that it holds bytes the reader has not taken when it closes.
struct ExactLimitCase {
    const char *name;
    std::vector<std::string> limit; // -m and its value, or none
    size_t input;
    size_t take;
    bool fromPipe;
    bool served;
};

class ExactLimit : public testing::TestWithParam<ExactLimitCase>
{
};

TEST_P(ExactLimit, SameAnswerEveryTime)
{
    const ExactLimitCase &c = GetParam();
    std::string input = pattern(c.input, 11);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        vt::Stage s;
        vt::SlowWriter writer(c.fromPipe ? input : "", {65536}, 0);
        int in = c.fromPipe ? writer.takeReadEnd()
                            : vt::openRead(vt::writeFile(s.dir, "in", input));
        FifoReader reader(s.fifo, vt::probeThenRead(c.take, 20));
        std::vector<std::string> args = {"-t", "10", "-f", "-r", "1M"};
        args.insert(args.end(), c.limit.begin(), c.limit.end());
        args.push_back(s.fifo);

        vt::Run run = vt::runVell(args, in, s.env());
        reader.finish();

        if (c.served) {
            EXPECT_EQ(run.status, 0) << run.err;
            ASSERT_EQ(reader.parts.size(), 2u);
            EXPECT_TRUE(reader.parts[1] == input);
        } else {
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find("Limit for tempoary file exceeded\n"),
                      std::string::npos)
                << run.err;
        }
        EXPECT_TRUE(s.tmp.list().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limit, ExactLimit,
    testing::Values(
        ExactLimitCase{"DefaultAtItFromAFile", {}, 11000000, 10000000, false, true},
        ExactLimitCase{"DefaultAtItFromAPipe", {}, 11000000, 10000000, true, true},
        ExactLimitCase{
            "DefaultOneByteOverFromAFile", {}, 11000000, 10000001, false, false},
        ExactLimitCase{
            "DefaultOneByteOverFromAPipe", {}, 11000000, 10000001, true, false},
        ExactLimitCase{"DefaultAPageOverFromAPipe", {}, 11000000, 10004096, true, false},
        ExactLimitCase{"GivenAtItFromAPipe", {"-m", "1M"}, 3000000, 1048576, true, true},
        ExactLimitCase{
            "GivenOneByteOverFromAFile", {"-m", "1m"}, 3000000, 1048577, false, false},
        ExactLimitCase{"GivenOneByteOverFromAPipe",
                       {"-m", "1048576"},
                       3000000,
                       1048577,
                       true,
                       false},
        ExactLimitCase{"NoneFromAPipe", {"-m", "0"}, 14000000, 12500000, true, true}),
    vt::CaseName());

TEST(Inherited, NonBlockingInputIsWaitedFor)
{
    for (bool replay : {false, true}) {
        SCOPED_TRACE(replay ? "-f" : "single pass");
        vt::Stage s;
        std::string input = pattern(200000, 2);
        vt::SlowWriter writer(input, {3000, 1, 700}, 300);
        int in = writer.takeReadEnd();
        ASSERT_EQ(fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK), 0);
        FifoReader reader(s.fifo, replay ? vt::probeThenRead(5000, 20) : vt::readOnce());
        std::vector<std::string> args = {s.fifo};
        if (replay)
            args.insert(args.begin(), "-f");

        vt::Run run = vt::runVell(args, in, s.env());
        reader.finish();

        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_FALSE(reader.parts.empty());
        EXPECT_TRUE(reader.parts.back() == input);
    }
}

// The reader closes while vell waits for slow input: the block under way is
// completed for the recording, so the second opening gets whole blocks.
TEST(SecondOpening, GetsWholeBlocksWhenTheCloseComesWhileInputIsAwaited)
{
    vt::Stage s;
    std::string input = pattern(60000, 12);
    vt::SlowWriter writer(input, {1000}, 20000);
    FifoReader reader(s.fifo, vt::probeThenRead(10000, 100));

    vt::Run run = vt::runVell({"-f", s.fifo}, writer.takeReadEnd(), s.env(), 30000);
    reader.finish();

    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(reader.parts.size(), 2u);
    EXPECT_TRUE(reader.parts[1] == input);
    std::vector<std::string> l = vt::lines(run.err);
    if (!l.empty() && l[0] == "Got SIGIPE") // the close came during a write
        l.erase(l.begin());
    ASSERT_EQ(l.size(), 4u) << run.err;
    long first = std::stol(l[1].substr(l[1].rfind(' ') + 1));
    long recorded = std::stol(l[2].substr(l[2].rfind(' ') + 1));
    EXPECT_EQ(l[0], "Expected Pipe(1) close after " + std::to_string(first) + " Bytes");
    EXPECT_EQ(first % 4096, 0);
    EXPECT_EQ(recorded, first + 4096) << "one whole block more than was delivered";
}

} // namespace

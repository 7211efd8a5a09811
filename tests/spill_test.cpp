// The command form with -s: consumers that seek (unzip, Python's zipfile,
// sqlite3) get a regular file of the whole input, from a file and from a
// pipe; without -s they fail in their own words, as on any FIFO.  A TMPDIR
// without room fails the run with its cause before the consumer starts,
// and vell killed outright, during the spill or while the consumer runs,
// leaves nothing behind and no consumer running.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::TempDir;

// A zip of a few files, and a database of 2000 rows, made by Python.
struct Seekables {
    Seekables()
    {
        std::string script =
            "cd \"$0\" && mkdir -p tree && seq 1 20000 > tree/numbers && head -c 3000000 "
            "/dev/urandom > tree/noise && python3 -m zipfile -c archive.zip tree && "
            "python3 -c 'import sqlite3; c = sqlite3.connect(\"data.db\"); "
            "c.execute(\"create "
            "table t(x)\"); c.executemany(\"insert into t values (?)\", [(i,) for i in "
            "range(2000)]); c.commit()'";
        vt::Process make({"sh", "-c", script, dir.path});
        made = make.finish(30000) == 0;
    }
    TempDir dir;
    bool made = false;
};

struct SeekerCase {
    const char *name;
    const char *tool; // what must be installed
    const char *file; // of Seekables
    std::vector<std::string> command;
    const char *says; // what its output holds when it was served
    bool spill;
};

class Seekers : public testing::TestWithParam<SeekerCase>
{
};

} // namespace

TEST_P(Seekers, GetAFileOrFailInTheirOwnWords)
{
    const SeekerCase &c = GetParam();
    if (!vt::have(c.tool) || !vt::have("python3"))
        GTEST_SKIP() << c.tool << " or python3 is not installed";
    Seekables s;
    ASSERT_TRUE(s.made);
    std::string path = s.dir.file(c.file);
    for (bool fromPipe : {false, true}) {
        SCOPED_TRACE(fromPipe ? "from a pipe" : "from a file");
        std::string data = vt::slurp(path);
        vt::SlowWriter writer(fromPipe ? data : "", {65536}, 0);
        int in = fromPipe ? writer.takeReadEnd() : vt::openRead(path);
        std::vector<std::string> args;
        if (c.spill)
            args.push_back("-s");
        args.push_back("--");
        args.insert(args.end(), c.command.begin(), c.command.end());
        TempDir tmp;

        vt::CommandRun r = vt::runCommand(tmp, args, in, 30000);

        if (c.spill) {
            EXPECT_EQ(r.run.status, 0) << r.run.err;
            EXPECT_NE(r.run.out.find(c.says), std::string::npos) << r.run.out;
            EXPECT_EQ(r.run.err, "");
        } else {
            EXPECT_NE(r.run.status, 0) << r.run.out;
            EXPECT_EQ(r.run.out.find(c.says), std::string::npos) << r.run.out;
        }
        EXPECT_TRUE(tmp.list().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spill, Seekers,
    testing::Values(
        SeekerCase{"UnzipLists",
                   "unzip",
                   "archive.zip",
                   {"unzip", "-l", "{}"},
                   "tree/numbers",
                   true},
        SeekerCase{"UnzipTests",
                   "unzip",
                   "archive.zip",
                   {"unzip", "-tq", "{}"},
                   "No errors detected",
                   true},
        SeekerCase{"UnzipWithoutSpillFails",
                   "unzip",
                   "archive.zip",
                   {"unzip", "-l", "{}"},
                   "tree/numbers",
                   false},
        SeekerCase{"PythonZipfile",
                   "python3",
                   "archive.zip",
                   {"python3", "-c",
                    "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())",
                    "{}"},
                   "tree/noise",
                   true},
        SeekerCase{"Sqlite",
                   "sqlite3",
                   "data.db",
                   {"sqlite3", "{}", "select count(*) from t"},
                   "2000",
                   true}),
    vt::CaseName());

// The file is the whole input, read-only, named by {} in a private
// directory; the -v line tells its size.
TEST(Spill, TheFileIsTheWholeInputReadOnly)
{
    TempDir dir, tmp;
    std::string input = vt::pattern(5 << 20, 3);
    vt::CommandRun r = vt::runCommand(
        tmp,
        {"-v", "-s", "--", "sh", "-c",
         "[ -f \"$1\" ] && [ ! -w \"$1\" -o \"$(id -u)\" = 0 ] && stat -c %a \"$1\" && "
         "cat \"$1\" \"$1\" | cksum",
         "sh", "{}"},
        vt::openRead(vt::writeFile(dir, "in", input)));

    EXPECT_EQ(r.run.status, 0) << r.run.err;
    std::string twice = input + input;
    vt::Process sum({"sh", "-c", "cksum < \"$0\"", vt::writeFile(dir, "twice", twice)});
    std::string want = sum.finish(10000) == 0 ? sum.output : "";
    EXPECT_EQ(r.run.out, "400\n" + want);
    EXPECT_NE(r.run.err.find("/input: " + std::to_string(input.size()) + "\n"),
              std::string::npos)
        << r.run.err;
    EXPECT_TRUE(tmp.list().empty());
}

// An input left non-blocking by the program that shares it is waited for,
// as the passes wait for it: the file is still the whole input.
TEST(Spill, NonBlockingInputIsWaitedFor)
{
    TempDir tmp;
    std::string input = vt::pattern(200000, 2);
    vt::SlowWriter writer(input, {3000, 1, 700}, 300);
    int in = writer.takeReadEnd();
    ASSERT_EQ(fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK), 0);

    vt::CommandRun r = vt::runCommand(tmp, {"-s", "--", "cat", "{}"}, in);

    EXPECT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_TRUE(r.run.out == input);
    EXPECT_TRUE(tmp.list().empty());
}

// A TMPDIR without room for the input: the run fails with its cause, the
// consumer never starts, nothing is left.
TEST(Spill, NoRoomFailsBeforeTheConsumer)
{
    TempDir dir, tmp;
    if (system(
            ("mount -t tmpfs -o size=128k tmpfs " + tmp.path + " 2>/dev/null").c_str()) !=
        0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string marker = dir.file("started");
    vt::Run run =
        vt::runVell({"-s", "--", "sh", "-c", "touch \"$0\"", marker, "{}"},
                    vt::openRead(vt::writeFile(dir, "in", vt::pattern(1 << 20, 4))),
                    {"TMPDIR=" + tmp.path}, 20000);
    std::vector<std::string> left = tmp.list();
    EXPECT_EQ(system(("umount " + tmp.path).c_str()), 0);

    EXPECT_EQ(run.status, 125);
    EXPECT_NE(run.err.find("failed: No space left on device"), std::string::npos)
        << run.err;
    EXPECT_EQ(vt::slurp(marker, true), "") << "the consumer started";
    EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "the consumer started";
    EXPECT_TRUE(left.empty());
}

// vell killed outright, while it spills (its input still open) or while the
// consumer runs: the keeper ends the consumer and removes the file and its
// directory.
TEST(Spill, KilledVellLeavesNothing)
{
#ifdef VELL_PORTABLE
    GTEST_SKIP() << "built without the Linux-only code, nothing ends the consumer when "
                    "vell dies";
#endif
    for (bool spilling : {true, false}) {
        SCOPED_TRACE(spilling ? "during the spill" : "while the consumer runs");
        TempDir dir, tmp;
        std::string pidFile = dir.file("pid");
        vt::Child vell(
            {"-s", "--", "sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pidFile, "{}"},
            {"TMPDIR=" + tmp.path});
        ASSERT_GT(vell.pid, 0);
        ASSERT_EQ(write(vell.input, "some input\n", 11), 11);
        if (!spilling)
            close(vell.input);
        // The file is there once the spill has begun; the consumer's pid
        // once it runs.
        bool there = false;
        for (int i = 0; i < 500 && !there; i++) {
            there = spilling ? !tmp.list().empty() : !vt::slurp(pidFile, true).empty();
            if (!there)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(there);
        pid_t consumer = spilling ? 0 : atoi(vt::slurp(pidFile, true).c_str());

        kill(vell.pid, SIGKILL);
        bool timedOut = false;
        EXPECT_EQ(vt::reap(vell.pid, 5000, &timedOut), 128 + SIGKILL);
        bool clean = false;
        for (int i = 0; i < 300 && !clean; i++) {
            clean = tmp.list().empty() &&
                    (consumer == 0 || kill(consumer, 0) == -1 ||
                     vt::slurp("/proc/" + std::to_string(consumer) + "/stat", true)
                             .find(") Z") != std::string::npos);
            if (!clean)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(clean) << "left in TMPDIR, or the consumer still runs";
        EXPECT_EQ(vt::slurp(pidFile, true).empty(), spilling)
            << "the consumer ran on a part";
        if (spilling)
            close(vell.input);
    }
}

// The command form: vell makes a private FIFO, runs a real consumer on it,
// and ends with the consumer's status; its own failures and the end
// signals never hand the consumer a cut stream, and nothing is left behind.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

extern char **environ;

namespace
{

using Clock = std::chrono::steady_clock;
using vt::TempDir;

// What a shell command prints.
std::string output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

// The input of a case: pattern bytes, or a tar archive of a small tree.
struct Input {
    std::string path;
    std::string tree; // the tree archived, if any
};

Input makeInput(const TempDir &dir, const std::string &kind)
{
    Input in;
    if (kind.rfind("tar", 0) != 0) {
        in.path = vt::writeFile(dir, "in", vt::pattern(1000000, 3));
        return in;
    }
    in.tree = dir.file("tree");
    mkdir(in.tree.c_str(), 0700);
    for (int i = 0; i < 3; i++)
        vt::writeFile(
            dir, "tree/f" + std::to_string(i),
            vt::pattern(300000 + static_cast<size_t>(i), static_cast<unsigned>(i)));
    in.path = dir.file("archive");
    std::string flag = kind == "tar.gz" ? " -z" : "";
    EXPECT_EQ(system(("tar -C " + dir.path + flag + " -cf " + in.path + " tree").c_str()),
              0);
    return in;
}

struct ConsumerCase {
    const char *name;
    std::vector<std::string> args; // @OUT: a directory; @PLAIN: a file not executable
    std::string input;             // "bytes", "tar" or "tar.gz"
    int status;
    std::vector<std::string> err; // lines that stand in standard error, in order;
                                  // none: standard error stays empty
    std::string out;              // what standard output begins with; @SHA the input's
    long maxMs;                   // how soon vell is to end
    bool needsWatch = false;      // holds only where openings can be watched
    bool portableOnly = false;    // holds only where they cannot
};

class Consumer : public testing::TestWithParam<ConsumerCase>
{
};

TEST_P(Consumer, EndsWithItsStatusAndLeavesNothing)
{
    const ConsumerCase &c = GetParam();
#ifdef VELL_PORTABLE
    if (c.needsWatch)
        GTEST_SKIP() << "built without the Linux-only code, vell cannot hold the FIFO "
                        "for an opening, nor see it come";
#else
    if (c.portableOnly)
        GTEST_SKIP() << "how the build without the Linux-only code does it";
#endif
    for (const char *tool : {"tar", "gzip", "sha256sum", "head"})
        if (!vt::have(tool))
            GTEST_SKIP() << tool << " is not installed";
    TempDir dir, tmp;
    Input input = makeInput(dir, c.input);
    std::string out = dir.file("out");
    mkdir(out.c_str(), 0700);
    std::string plain = vt::writeFile(dir, "plain", "#!/bin/sh\n");
    std::vector<std::string> args = c.args;
    for (std::string &a : args) {
        if (a == "@OUT")
            a = out;
        if (a == "@PLAIN")
            a = plain;
    }
    std::string want = c.out;
    if (want == "@SHA")
        want = output("sha256sum < " + input.path).substr(0, 64);

    vt::CommandRun r = vt::runCommand(tmp, args, vt::openRead(input.path));

    EXPECT_EQ(r.run.status, c.status) << r.run.err;
    EXPECT_FALSE(r.run.timedOut);
    EXPECT_LE(r.ms, c.maxMs) << r.run.err;
    EXPECT_EQ(r.run.out.substr(0, want.size()), want);
    if (c.err.empty()) {
        EXPECT_EQ(r.run.err, "") << "a run that ends with the consumer's status is quiet";
    }
    size_t at = 0;
    for (const std::string &line : c.err) {
        size_t found = r.run.err.find(line, at);
        EXPECT_NE(found, std::string::npos) << "no line '" << line << "' in:\n"
                                            << r.run.err;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_TRUE(tmp.list().empty()) << "left in TMPDIR: " << tmp.list()[0];
    if (!input.tree.empty() && c.status == 0 && c.out.empty()) {
        EXPECT_EQ(system(("diff -r " + input.tree + " " + out + "/tree").c_str()), 0);
    }
}

const std::string Early = "Error copying stdout to pipe(1) and tmpfile (close expected)";
const std::string Reopen = "head -c 100 \"$1\" >/dev/null; ";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Consumer,
    testing::Values(
        ConsumerCase{
            "ReadsOnce", {"--", "sha256sum", "{}"}, "bytes", 0, {}, "@SHA", 5000},
        ConsumerCase{"ReadsOnceWithCounts",
                     {"-v", "--", "sha256sum", "{}"},
                     "bytes",
                     0,
                     {"Bytes written to tmpfile: 1000000"},
                     "@SHA",
                     5000},
        ConsumerCase{
            "TarPlain", {"--", "tar", "-xf", "{}", "-C", "@OUT"}, "tar", 0, {}, "", 5000},
        ConsumerCase{"TarCompressed",
                     {"--", "tar", "-xf", "{}", "-C", "@OUT"},
                     "tar.gz",
                     0,
                     {},
                     "",
                     5000},
        ConsumerCase{"TarCompressedWithCounts",
                     {"-v", "-f", "--", "tar", "-xf", "{}", "-C", "@OUT"},
                     "tar.gz",
                     0,
                     {"Bytes written to tmpfile: ", "p(2): Bytes written from  stdin: "},
                     "",
                     5000},
        ConsumerCase{"BlockWithASuffix",
                     {"-b", "1536K", "--", "sha256sum", "{}"},
                     "bytes",
                     0,
                     {},
                     "@SHA",
                     5000},
        ConsumerCase{"ReadWithASuffix",
                     {"-r", "64k", "--", "sha256sum", "{}"},
                     "bytes",
                     0,
                     {},
                     "@SHA",
                     5000},
        ConsumerCase{
            "ClosesEarly", {"--", "head", "-c", "100", "{}"}, "bytes", 0, {}, "", 5000},
        ConsumerCase{"ExitsBeforeOpening",
                     {"-t", "30", "--", "sh", "-c", "exit 3", "{}"},
                     "bytes",
                     3,
                     {vt::LinuxOnly ? "vell: the consumer ended (status 3) before it "
                                      "opened the FIFO"
                                    : "vell: the consumer ended (status 3) before vell "
                                      "could open the FIFO for it"},
                     "",
                     2000},
        // One that ends well says nothing of vell's.
        ConsumerCase{
            "ExitsWellBeforeOpening", {"--", "echo", "{}"}, "bytes", 0, {}, "/", 2000},
        ConsumerCase{"ExitsWithoutReopening",
                     {"--", "sh", "-c", Reopen + "exit 4", "sh", "{}"},
                     "bytes",
                     4,
                     {},
                     "",
                     2000},
        ConsumerCase{
            "KilledBySignal",
            {"--", "sh", "-c", "head -c 10 \"$1\" >/dev/null; kill -KILL $$", "sh", "{}"},
            "bytes",
            128 + SIGKILL,
            {},
            "",
            5000},
        ConsumerCase{"NotFound",
                     {"--", "vell-no-such-program", "{}"},
                     "bytes",
                     127,
                     {"vell: can't run vell-no-such-program: No such file or directory"},
                     "",
                     2000},
        ConsumerCase{"NotExecutable",
                     {"--", "@PLAIN", "{}"},
                     "bytes",
                     126,
                     {"vell: can't run ", ": Permission denied"},
                     "",
                     2000},
        ConsumerCase{"StandardInputIsNotTheStream",
                     {"--", "sh", "-c", "wc -c; wc -c < \"$1\"", "sh", "{}"},
                     "bytes",
                     0,
                     {},
                     "0\n1000000\n",
                     5000},
        ConsumerCase{"BracesInsideAnArgument",
                     {"--", "dd", "if={}", "bs=65536", "status=none"},
                     "bytes",
                     0,
                     {},
                     "",
                     5000},
        ConsumerCase{"NeverOpensInTime",
                     {"-t", "1", "--", "sh", "-c", "exec sleep 30", "{}"},
                     "bytes",
                     125,
                     {"vell: no opening of the FIFO within 1 s (-t); the consumer was "
                      "terminated"},
                     "",
                     5000},
        // -w bounds the wait for a reopening; after it, no reopening is
        // served and the consumer's own end decides.  A consumer that fails
        // then may have failed on the vanished name, in its own words: vell
        // says that the name went, and why.
        ConsumerCase{
            "NoReopeningInTimeAndFails",
            {"-w", "1", "--", "sh", "-c", Reopen + "sleep 2; exit 3", "sh", "{}"},
            "bytes",
            3,
            {"vell: the consumer ended (status 3) after vell removed the FIFO's name: no "
             "reopening came within 1 s (-w)"},
            "",
            5000,
            true},
        // Where openings cannot be watched the name stays, and a reopening
        // after -w is refused by vell: nothing to say of a consumer that
        // did not try.
        ConsumerCase{
            "NoReopeningInTimeAndFailsUnwatched",
            {"-w", "1", "--", "sh", "-c", Reopen + "sleep 2; exit 3", "sh", "{}"},
            "bytes",
            3,
            {},
            "",
            5000,
            false,
            true},
        ConsumerCase{
            "NoReopeningInTimeWithCounts",
            {"-v", "-w", "1", "--", "sh", "-c", Reopen + "sleep 2; exit 3", "sh", "{}"},
            "bytes",
            3,
            {"vell: no further opening is served: no reopening within 1 s; a "
             "reopening fails"},
            "",
            5000},
        ConsumerCase{
            "ReopensTooLate",
            {"-w", "1", "--", "sh", "-c", Reopen + "sleep 2; cat \"$1\"", "sh", "{}"},
            "bytes",
            1,
            {"No such file or directory"},
            "",
            5000,
            true},
        // Where openings cannot be watched, the name stays, and a reopening
        // after -w is refused.
        ConsumerCase{
            "ReopeningTooLateIsRefused",
            {"-w", "1", "--", "sh", "-c", Reopen + "sleep 2; cat \"$1\"", "sh", "{}"},
            "bytes",
            125,
            {"vell: can't serve a reopening: no reopening within 1 s; the consumer was "
             "terminated"},
            "",
            5000,
            false,
            true},
        ConsumerCase{"NoReopeningInTimeAndEndsWell",
                     {"-w", "1", "--", "sh", "-c", Reopen + "sleep 2", "sh", "{}"},
                     "bytes",
                     0,
                     {},
                     "",
                     5000},
        // A consumer that runs on after its input, longer than -t: no
        // time-out may end it.
        ConsumerCase{"RunsOnAfterItsInput",
                     {"-t", "1", "--", "sh", "-c",
                      "cat \"$1\" >/dev/null; sleep 2; exit 5", "sh", "{}"},
                     "bytes",
                     5,
                     {},
                     "",
                     5000},
        // Two openings read at once, more than a pipe holds: no stream can
        // serve both.  (Where the first pipe holds it all, each opening is
        // served in turn, whole.)
        ConsumerCase{"ReadsThePathTwiceAtOnce",
                     {"-r", "65536", "--", "sh", "-c",
                      "exec paste \"$1\" \"$1\" >/dev/null", "sh", "{}"},
                     "bytes",
                     125,
                     {"vell: the consumer opened the FIFO again before it closed it; the "
                      "consumer was terminated"},
                     "",
                     8000,
                     true},
        // The second opening after a pause: vell would wait on a full FIFO
        // that the consumer no longer reads.
        ConsumerCase{"ReadsThePathTwiceOneAfterTheOther",
                     {"-r", "65536", "--", "sh", "-c",
                      "exec 3<\"$1\"; sleep 0.2; exec paste - \"$1\" <&3 >/dev/null",
                      "sh", "{}"},
                     "bytes",
                     125,
                     {"vell: the consumer opened the FIFO again before it closed it; the "
                      "consumer was terminated"},
                     "",
                     8000,
                     true},
        // The same while the recording is sent again to the reopening: the
        // trail names the step that failed, the recording's copy.  The
        // first opening takes more than a pipe holds, so that the copy
        // cannot end before paste's second opening: both may reach the
        // second pipe, a share, or the second the third; either fails it.
        ConsumerCase{
            "ReopensTwiceAtOnceWithCounts",
            {"-v", "-r", "65536", "--", "sh", "-c",
             "head -c 300000 \"$1\" >/dev/null; exec paste \"$1\" \"$1\" >/dev/null",
             "sh", "{}"},
            "bytes",
            125,
            {"Error copying tmpfile to pipe(2)",
             "vell: the consumer opened the FIFO again before it closed it; the "
             "consumer was terminated"},
            "",
            8000,
            true},
        ConsumerCase{
            "DuplicatesItsOpening",
            {"--", "sh", "-c", "exec 3<\"$1\"; exec sha256sum - <&3", "sh", "{}"},
            "bytes",
            0,
            {},
            "@SHA",
            5000,
            true},
        ConsumerCase{"OpensWithoutWaiting",
                     {"--", "gzip", "-dc", "{}"},
                     "tar.gz",
                     0,
                     {},
                     "tree/",
                     5000,
                     true}),
    vt::CaseName());

// vell's own failure while the consumer reads: the consumer is terminated
// before the FIFO is let go, so it never sees the end of a cut stream, and
// the status is 125.
struct FailureCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> prefix; // runs vell
    std::vector<std::string> err;
};

class OwnFailure : public testing::TestWithParam<FailureCase>
{
};

TEST_P(OwnFailure, TerminatesTheConsumerFirst)
{
    const FailureCase &c = GetParam();
    if (!c.prefix.empty() && !vt::have(c.prefix[0].c_str()))
        GTEST_SKIP() << c.prefix[0] << " is not installed";
    TempDir dir, tmp;
    std::string in = vt::writeFile(dir, "in", vt::pattern(1000000, 4));
    std::string mark = dir.file("mark");
    // The consumer would mark the end of its input, were it to see it.
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--", "sh", "-c", "cat \"$1\" >/dev/null; echo eof > \"$2\"",
                             "sh", "{}", mark});

    vt::CommandRun r = vt::runCommand(tmp, args, vt::openRead(in), 20000, c.prefix);

    EXPECT_EQ(r.run.status, 125) << r.run.err;
    EXPECT_LE(r.ms, 8000);
    EXPECT_EQ(access(mark.c_str(), F_OK), -1) << "the consumer saw the end of the stream";
    std::vector<std::string> got = vt::lines(r.run.err);
    ASSERT_GE(got.size(), c.err.size()) << r.run.err;
    for (size_t i = 0; i < c.err.size(); i++)
        EXPECT_EQ(got[i], c.err[i]) << r.run.err;
    EXPECT_EQ(got.back().rfind("vell: ", 0), 0u) << r.run.err;
    const std::string done = "; the consumer was terminated";
    EXPECT_EQ(
        got.back().substr(got.back().size() - std::min(done.size(), got.back().size())),
        done)
        << r.run.err;
    EXPECT_TRUE(tmp.list().empty());
}

// One cause, one line, naming what vell did about it; with -v the trail of
// the FIFO form's lines before it.
INSTANTIATE_TEST_SUITE_P(
    Causes, OwnFailure,
    testing::Values(
        FailureCase{"InputFails",
                    {"-r", "512"},
                    {"strace", "-qq", "-o", "/dev/null", "-e", "trace=read", "-e",
                     "inject=read:error=EIO:when=100"},
                    {"vell: reading standard input failed: Input/output error; the "
                     "consumer was terminated"}},
        FailureCase{"InputFailsWithCounts",
                    {"-v", "-r", "512", "-f"},
                    {"strace", "-qq", "-o", "/dev/null", "-e", "trace=read", "-e",
                     "inject=read:error=EIO:when=100"},
                    {"Read from stdin failed: Input/output error", Early,
                     "vell: reading standard input failed: Input/output error; the "
                     "consumer was terminated"}}),
    vt::CaseName());

struct SignalCase {
    const char *name;
    int sig;
    bool whileReopenAwaited; // else during the feed
};

class ConsumerSignal : public testing::TestWithParam<SignalCase>
{
};

// SIGINT, SIGTERM and SIGHUP reach the consumer too, which ends without
// having seen the end of the stream; vell reaps it, leaves nothing behind,
// and ends by the same signal.
TEST_P(ConsumerSignal, EndsTheConsumerAndThenVell)
{
    const SignalCase &c = GetParam();
    if (!vt::have("sha256sum"))
        GTEST_SKIP() << "sha256sum is not installed";
    TempDir dir, tmp;
    std::string pidFile = dir.file("pid"), out = dir.file("out");
    // Fed slowly, so that the feed is still under way when the signal comes.
    vt::SlowWriter writer(vt::pattern(4 << 20, 6), {4096}, 2000);
    std::string script =
        c.whileReopenAwaited
            ? "echo $$ > \"$2\"; head -c 100 \"$1\" >/dev/null; exec sleep 30"
            : "echo $$ > \"$2\"; exec sha256sum \"$1\"";
    std::vector<std::string> args = {"-v", "--", "sh", "-c", script, "sh", "{}", pidFile};
    int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    vt::Child vell(args, {"TMPDIR=" + tmp.path}, writer.takeReadEnd(), outFd);
    close(outFd);
    ASSERT_GT(vell.pid, 0);
    pid_t consumer = 0;
    // The consumer has started (and, for the wait, closed its first opening).
    ASSERT_TRUE(vt::within(5000, [&] {
        consumer = atoi(vt::slurp(pidFile, true).c_str());
        return consumer > 0 &&
               (!c.whileReopenAwaited || vell.awaitErr("Bytes written to tmpfile"));
    })) << vell.errText;
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // past its exec
    auto start = Clock::now();

    kill(vell.pid, c.sig);
    bool timedOut = false;
    int status = vt::reap(vell.pid, 10000, &timedOut);

    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 128 + c.sig) << vell.errText;
    EXPECT_LE(vt::msSince(start), 2000);
    EXPECT_TRUE(vt::within(2000, [&] {
        return kill(consumer, 0) == -1 && errno == ESRCH;
    })) << "the consumer outlived vell";
    EXPECT_EQ(vt::slurp(out, true), "") << "the consumer saw the end of the stream";
    EXPECT_TRUE(tmp.list().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ConsumerSignal,
    testing::Values(SignalCase{"IntDuringTheFeed", SIGINT, false},
                    SignalCase{"TermDuringTheFeed", SIGTERM, false},
                    SignalCase{"HupDuringTheFeed", SIGHUP, false},
                    SignalCase{"IntWhileReopenAwaited", SIGINT, true},
                    SignalCase{"TermWhileReopenAwaited", SIGTERM, true},
                    SignalCase{"HupWhileReopenAwaited", SIGHUP, true}),
    vt::CaseName());

} // namespace

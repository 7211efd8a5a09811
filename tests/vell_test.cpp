// vell run as a child process: its command line, and the single pass
// through a real FIFO to a real reader.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. BrokenStandardErrorDoesNotHang hands the list to
// vt::spawn, so that vell runs there with the environment of the test.
extern char **environ;

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

using vt::FifoReader;
using vt::pattern;
using vt::TempDir;

const std::string Usage =
    "Vell version 1.13. Usage: vell [-b blocksize=4096] [-t timeout=1800] [-f] FIFOname\n"
    "blocksize: Outblocksize in KB, should normally be the default\n"
    "timeout: Seconds to wait while trying to open the FIFO; Range 1-30000\n"
    "-f: Ignore a pipe close and resend the data before the pipe close\n"
    "   or: vell [-v] [-s] [-b size] [-r size] [-m size] [-t sec] [-w sec] -- command ... "
    "{} ...\n"
    "       runs command on a private FIFO, serves its every opening, exits with its "
    "status\n"
    "-w seconds: Wait for a reopening: the second with -f, any with a command; Range "
    "1-30000\n"
    "-r readsize: Largest read, a multiple of 512 (K, M); default 512, with a command "
    "64K (file 1M)\n"
    "-m size: Serve a reopening while the opening before took at most size (K, M, G); 0 "
    "no limit; default 10000000\n"
    "-s: With a command, give it a regular file of the whole input, for a command that "
    "seeks\n"
    "-v: With a command, write the counts and notices that the FIFO form writes\n"
    "See vell(1).\n";
// How the command form refuses a line.
const std::string TryHelp = "Try 'vell --help' for more information.\n";
// Doubles as the sign that the options were accepted: vell looks at the operand only after the
// options pass, so a case with @REG that ends in this text had nothing wrong in its options.
const std::string NotAPipe = "Error: Outputfile is not a pipe\n\n";

// v is the value vell holds, which need not be the argument typed. A word such as "big" leaves the
// earlier value standing, so the message shows 4096, or 1024 after a valid -b 1024.
std::string badBlock(const std::string &v)
{
    return "Outputblocksize: " + v +
           " is invalid: must  be a positive multiple of 512\n" + Usage;
}

// Here v is the argument as typed, so "soon" and "x9" come back unchanged, unlike the numbers that
// badBlock and badTimeout show.
std::string badWait(const std::string &v)
{
    return "Wait in seconds for the second opening (-w) must be between 1 and 30000, "
           "was: " +
           v + "\n" + Usage;
}

// Takes the argument as typed, suffix included: 1G is reported as 1G and 4096M as 4096M, not as a
// count of bytes.
std::string badRead(const std::string &v)
{
    return "Readsize: " + v +
           " is invalid: must be a positive multiple of 512, in bytes or with K or M\n" +
           Usage;
}

// v is the number after conversion. A word, an empty argument and 99999999999 all show as -1,
// while -5 converts and shows as itself.
std::string badTimeout(const std::string &v)
{
    return "Timeout in seconds for pipe open must be between 1 and 3000, was: " + v +
           "\n" + Usage;
}

// Opens a new descriptor at each call, so no two runs share one. Input that ends at once suits the
// cases here, which finish without needing any data.
int devNull()
{
    return vt::openRead("/dev/null");
}

// The table is built before any test has its temporary directory, so paths stand in it as @ words
// that the test body replaces at run time.
struct CommandCase {
    const char *name;
    std::vector<std::string> args; // @REG, @MISSING, @FIFO, @DIR name the operands
    std::string err;               // @VELL stands for the program's path
    int status;
};

// Replaces every occurrence, as the MissingPath text needs, since it names @MISSING twice.
void substitute(std::string *s, const std::string &from, const std::string &to)
{
    // Each search starts again from the front of the string, so the loop ends only if to does not
    // contain from, and from must not be empty. A path holding "@FIFO", put in place of @FIFO,
    // would be found again without end.
    for (size_t at; (at = s->find(from)) != std::string::npos;)
        s->replace(at, from.size(), to);
}

// Serves the TEST_P below only. The plain TEST(CommandLine, ...) cases share the name but derive
// from testing::Test. GoogleTest accepts both because the prefix given at the instantiation makes
// this suite Cases/CommandLine. SinglePass is arranged the same way.
class CommandLine : public testing::TestWithParam<CommandCase>
{
};

// Each case ends before any reader is needed: a rejected option, a wrong
// operand, or an accepted option shown by the operand check that follows.
TEST_P(CommandLine, WritesExactlyThisAndExits)
{
    const CommandCase &c = GetParam();
    TempDir dir;
    std::string reg = vt::writeFile(dir, "regular", "x");
    std::string fifo = vt::makeFifo(dir);
    std::vector<std::string> args = c.args;
    std::string expected = c.err;
    // Only the words that occur in expected texts are replaced here: no case expects @REG or @DIR
    // in a message.
    for (auto *s : {&expected}) {
        // The option parser starts its own messages with the program's path, as in "@VELL: invalid
        // option -- 'x'", so the expected text depends on where the build put vell.
        substitute(s, "@VELL", VELL_PATH);
        substitute(s, "@MISSING", dir.file("missing"));
        substitute(s, "@FIFO", fifo);
    }
    // Works on the copy made above, because GetParam returns a const reference to the table's
    // entry.
    for (auto &a : args) {
        substitute(&a, "@REG", reg);
        substitute(&a, "@MISSING", dir.file("missing"));
        substitute(&a, "@FIFO", fifo);
        substitute(&a, "@DIR", dir.path);
    }

    vt::Run run = vt::runVell(args, devNull());
    EXPECT_FALSE(run.timedOut);
    // The whole text is compared, so an extra notice fails a case as surely as a missing one. As
    // an EXPECT it lets the status and output checks below report too.
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
}

// Several rows sit on an edge. 4294967808 is 2^32 + 512, which would pass as a valid 512 if cut to
// 32 bits, and 4096M is 2^32 bytes. A read of 1536 does not divide 4096 but does divide 3072, so
// giving -b after -r shows that the two are compared once all options are read. 1048576 exceeds
// the block and is accepted. The FIFO form refuses with 1, the command form with 125.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        CommandCase{"NoOperand", {}, Usage, 1},
        CommandCase{"TwoOperands", {"@REG", "@REG"}, Usage, 1},
        CommandCase{"OptionAfterOperand",
                    {"@FIFO", "-b", "512"},
                    "Options come before the FIFO: vell -b ... @FIFO\n" + Usage,
                    1},
        CommandCase{"OnlyOptions", {"-f", "-b", "1024"}, Usage, 1},
        CommandCase{"BlockNotMultiple", {"-b", "700", "@REG"}, badBlock("700"), 1},
        CommandCase{"BlockZero", {"-b", "0", "@REG"}, badBlock("0"), 1},
        CommandCase{"BlockNegative", {"-b", "-512", "@REG"}, badBlock("-512"), 1},
        CommandCase{"BlockWord", {"-b", "big", "@REG"}, badBlock("4096"), 1},
        CommandCase{"BlockWordAfterValid",
                    {"-b", "1024", "-b", "big", "@REG"},
                    badBlock("1024"),
                    1},
        CommandCase{
            "BlockTooLargeForInt", {"-b", "4294967808", "@REG"}, badBlock("4096"), 1},
        CommandCase{"BlockEmptyKeepsDefault", {"-b", "", "@REG"}, NotAPipe, 1},
        CommandCase{"BlockTrailingText", {"-b", "1024k", "@REG"}, NotAPipe, 1},
        CommandCase{"BlockLeadingBlanks", {"-b", "  512", "@REG"}, NotAPipe, 1},
        CommandCase{"BlockRepeatedLastStands",
                    {"-b", "512", "-b", "700", "@REG"},
                    badBlock("700"),
                    1},
        CommandCase{"TimeoutZero", {"-t", "0", "@REG"}, badTimeout("0"), 1},
        CommandCase{"TimeoutAboveRange", {"-t", "30001", "@REG"}, badTimeout("30001"), 1},
        CommandCase{"TimeoutWord", {"-t", "soon", "@REG"}, badTimeout("-1"), 1},
        CommandCase{"TimeoutEmpty", {"-t", "", "@REG"}, badTimeout("-1"), 1},
        CommandCase{
            "TimeoutTooLargeForInt", {"-t", "99999999999", "@REG"}, badTimeout("-1"), 1},
        CommandCase{"TimeoutNegative", {"-t", "-5", "@REG"}, badTimeout("-5"), 1},
        CommandCase{"TimeoutLowest", {"-t", "1", "@REG"}, NotAPipe, 1},
        CommandCase{"TimeoutHighest", {"-t", "30000", "@REG"}, NotAPipe, 1},
        CommandCase{"TimeoutTrailingText", {"-t", "5s", "@REG"}, NotAPipe, 1},
        CommandCase{"UnknownOptionIgnored",
                    {"-x", "@REG"},
                    "@VELL: invalid option -- 'x'\n" + NotAPipe,
                    1},
        CommandCase{"MissingOptionArgument",
                    {"-b"},
                    "@VELL: option requires an argument -- 'b'\n" + Usage,
                    1},
        CommandCase{"DoubleDashEndsOptions", {"--", "@REG"}, NotAPipe, 1},
        CommandCase{"BracesOnlyInTheProgram", {"{}", "@REG"}, Usage, 1},
        CommandCase{"BracesAloneAreAPath",
                    {"{}"},
                    "Can't open pipe(1) {}: No such file or directory\n"
                    "To run a command on a private FIFO: vell -- command ... {}\n",
                    1},
        // The command form reads its numbers strictly and refuses with 125.
        CommandCase{"CommandWithABadOption",
                    {"-b", "700", "--", "cat", "{}"},
                    "vell: -b 700: the block size is a positive multiple of 512, in "
                    "bytes or with K or M (64K, 1M)\n" +
                        TryHelp,
                    125},
        CommandCase{"CommandWithTrailingText",
                    {"-t", "5s", "--", "cat", "{}"},
                    "vell: -t 5s: the wait is a whole number of seconds from 1 to "
                    "30000\n" +
                        TryHelp,
                    125},
        CommandCase{"CommandWithAFraction",
                    {"-w", "1.5", "cat", "{}"},
                    "vell: -w 1.5: the wait is a whole number of seconds from 1 to "
                    "30000\n" +
                        TryHelp,
                    125},
        CommandCase{"CommandWithAnUnknownSuffix",
                    {"-r", "1G", "cat", "{}"},
                    "vell: -r 1G: the read size is a positive multiple of 512, in "
                    "bytes or with K or M (64K, 1M)\n" +
                        TryHelp,
                    125},
        CommandCase{"CommandWithAnUnknownOption",
                    {"-x", "cat", "{}"},
                    "vell: unknown option -x\n" + TryHelp,
                    125},
        CommandCase{"CommandWithALongOption",
                    {"--follow", "cat", "{}"},
                    "vell: unknown option --follow\n" + TryHelp,
                    125},
        // After the command an option is the command's.
        CommandCase{"CommandWithOptionsOfItsOwn",
                    {"-t", "5", "--", "sh", "-c", "exit 0", "-b", "{}"},
                    "",
                    0},
        CommandCase{"CommandWithoutBraces",
                    {"--", "sha256sum"},
                    "Can't open pipe(1) sha256sum: No such file or directory\n"
                    "To run sha256sum on a private FIFO: vell -- sha256sum ... {}\n",
                    1},
        CommandCase{"ProgramNameWithoutDoubleDash",
                    {"sha256sum"},
                    "Can't open pipe(1) sha256sum: No such file or directory\n"
                    "To run sha256sum on a private FIFO: vell -- sha256sum ... {}\n",
                    1},
        CommandCase{
            "CommandWithoutBracesAndArguments",
            {"--", "tar", "-tf", "-"},
            "vell: a command needs {} where the FIFO's path goes: vell -- tar ... "
            "{}\n" +
                TryHelp,
            125},
        CommandCase{
            "NothingAfterDoubleDash",
            {"--"},
            "No command follows; a command needs {} where the FIFO's path goes\n" + Usage,
            1},
        CommandCase{"OperandsWithoutDoubleDash",
                    {"tar", "-tf", "-"},
                    "To run tar on a private FIFO: vell -- tar ... {}\n" + Usage,
                    1},
        CommandCase{"ReplayOptionAccepted", {"-f", "@REG"}, NotAPipe, 1},
        CommandCase{"RegularFile", {"@REG"}, NotAPipe, 1},
        CommandCase{"Directory", {"@DIR"}, NotAPipe, 1},
        CommandCase{"MissingPath",
                    {"@MISSING"},
                    "Can't open pipe(1) @MISSING: No such file or directory\n"
                    "Create it with mkfifo @MISSING\n",
                    1},
        CommandCase{"NoReaderTimesOut", {"-t", "1", "@FIFO"}, "Timeout\n", 1},
        CommandCase{"WaitZero", {"-f", "-w", "0", "@REG"}, badWait("0"), 1},
        CommandCase{"WaitAboveRange", {"-f", "-w", "30001", "@REG"}, badWait("30001"), 1},
        CommandCase{"WaitWord", {"-f", "-w", "soon", "@REG"}, badWait("soon"), 1},
        CommandCase{"WaitWordIsQuoted", {"-f", "-w", "x9", "@REG"}, badWait("x9"), 1},
        CommandCase{"WaitHighest", {"-f", "-w", "30000", "@REG"}, NotAPipe, 1},
        CommandCase{"WaitBeforeReplay", {"-w", "5", "-f", "@REG"}, NotAPipe, 1},
        CommandCase{
            "WaitWithoutReplay", {"-w", "5", "@REG"}, "Option -w needs -f\n" + Usage, 1},
        CommandCase{"ReadNotMultiple", {"-r", "700", "@REG"}, badRead("700"), 1},
        CommandCase{"ReadZero", {"-r", "0", "@REG"}, badRead("0"), 1},
        CommandCase{"ReadWordIsQuoted", {"-r", "abc", "@REG"}, badRead("abc"), 1},
        CommandCase{"ReadSuffixK", {"-r", "64k", "@REG"}, NotAPipe, 1},
        CommandCase{"ReadSuffixM", {"-r", "1M", "@REG"}, NotAPipe, 1},
        CommandCase{"ReadUnknownSuffix", {"-r", "1G", "@REG"}, badRead("1G"), 1},
        CommandCase{"ReadTrailingText", {"-r", "1024x", "@REG"}, badRead("1024x"), 1},
        CommandCase{"ReadSuffixNotMultiple", {"-r", "1k5", "@REG"}, badRead("1k5"), 1},
        CommandCase{"ReadTooLarge", {"-r", "4096M", "@REG"}, badRead("4096M"), 1},
        CommandCase{"LongOption",
                    {"--follow", "-w", "5", "@REG"},
                    "Unknown option --follow\n" + Usage,
                    1},
        CommandCase{"LongOptionAfterOthers",
                    {"-f", "--quiet", "@REG"},
                    "Unknown option --quiet\n" + Usage,
                    1},
        CommandCase{"LongOptionAsAnOperand",
                    {"--", "--quiet"},
                    "Can't open pipe(1) --quiet: No such file or directory\n"
                    "Create it with mkfifo -- --quiet\n",
                    1},
        CommandCase{"ReadNotDividingTheBlock",
                    {"-r", "1536", "@REG"},
                    "Readsize: 1536 must divide the blocksize 4096\n" + Usage,
                    1},
        CommandCase{
            "ReadDividingALaterBlock", {"-r", "1536", "-b", "3072", "@REG"}, NotAPipe, 1},
        CommandCase{"ReadLargerThanTheBlock", {"-r", "1048576", "@REG"}, NotAPipe, 1}),
    vt::CaseName());

// Alone on the command line, --help and --version answer on standard
// output, and a failure to write the answer is reported.
TEST(CommandLine, HelpAndVersionAnswerOnStandardOutput)
{
    vt::Run help = vt::runVell({"--help"}, devNull());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, Usage);
    EXPECT_EQ(help.err, "");
    vt::Run version = vt::runVell({"--version"}, devNull());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vell 1.13\n");
    EXPECT_EQ(version.err, "");
    // Among the options, before the operands, in either form, and after the
    // FIFO, whose every argument is vell's own: answered.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--help", "fifo"},
                                               {"-f", "--help", "-t", "5", "fifo"},
                                               {"--version", "--", "true", "{}"},
                                               {"-v", "--version", "cat", "{}"},
                                               {"nosuch", "--help"},
                                               {"nosuch", "-t", "3", "--version"}}) {
        bool version = std::find(args.begin(), args.end(), "--version") != args.end();
        vt::Run r = vt::runVell(args, devNull());
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, version ? "vell 1.13\n" : Usage) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    // After the command they are the command's.
    vt::Run child = vt::runVell({"--", "sh", "-c", "echo \"$1\"", "sh", "--help", "{}"},
                                devNull(), {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "--help\n");
    vt::Run full = vt::runVell({"--version"}, devNull(), {}, 20000,
                               {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "Can't write to stdout: No space left on device\n");
}

// Opening with O_CREAT would leave a regular file under a mistyped name and pour the stream into
// it. The directory must still be empty after the run.
TEST(CommandLine, MissingPathIsNotCreated)
{
    TempDir dir;
    // The result is dropped because the MissingPath case already checks the message and status.
    vt::runVell({dir.file("missing")}, devNull());
    EXPECT_TRUE(dir.list().empty());
}

// size is also the number expected in "Bytes written", so it counts bytes of input, not blocks.
struct PassCase {
    const char *name;
    size_t size;
    std::vector<std::string> options;
    bool slow; // feed standard input in odd pieces from a slow writer
};

class SinglePass : public testing::TestWithParam<PassCase>
{
};

TEST_P(SinglePass, ReaderGetsTheInputExactly)
{
    const PassCase &c = GetParam();
    TempDir dir;
    std::string fifo = vt::makeFifo(dir);
    std::string input = pattern(c.size, 11);
    // The object exists in both modes, but with nothing to write unless c.slow is set. Pieces of
    // 777, 1, 4096 and 13 bytes do not line up with 512 or 4096, so vell meets short reads and has
    // to gather its blocks from several of them.
    vt::SlowWriter writer(c.slow ? input : "", {777, 1, 4096, 13}, 50);
    int in =
        c.slow ? writer.takeReadEnd() : vt::openRead(vt::writeFile(dir, "in", input));
    // Has to be started before vell: runVell returns only once vell has ended, and vell waits for
    // a reader when it opens the FIFO.
    FifoReader reader(fifo, vt::readOnce());
    std::vector<std::string> args = c.options;
    args.push_back(fifo);

    vt::Run run = vt::runVell(args, in);
    // parts is filled while vell runs, so it may be looked at only after finish.
    reader.finish();

    EXPECT_EQ(run.status, 0);
    // The last block is neither padded nor dropped. For SeveralMiB, 3145851 bytes are 768 blocks
    // of 4096 and a tail of 123, and the count must include those 123.
    EXPECT_EQ(run.err, "Bytes written: " + std::to_string(c.size) + "\n");
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(reader.parts.size(), 1u);
    // Sizes are compared first because a mismatch then prints two numbers. The contents go through
    // EXPECT_TRUE, since EXPECT_EQ would print megabytes of pattern on failure.
    EXPECT_EQ(reader.parts[0].size(), input.size());
    EXPECT_TRUE(reader.parts[0] == input);
}

// The sizes cover input with and without a tail: 1 MiB is exactly 8 blocks of 131072, while 200000
// bytes are 3 blocks of 65536 and 3392 more. In ReadsDividingTheBlock four reads of 2048 make up
// one block of 8192.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SinglePass,
    testing::Values(
        PassCase{"Empty", 0, {}, false}, PassCase{"UnderABlock", 1000, {}, false},
        PassCase{"SeveralMiB", (3 << 20) + 123, {}, false},
        PassCase{"SmallBlocks", 100000, {"-b", "512"}, false},
        PassCase{"LargeBlocks", 1 << 20, {"-b", "131072"}, false},
        PassCase{"SlowWriter", 200000, {}, true},
        PassCase{"SlowWriterLargeBlocks", 200000, {"-b", "65536"}, true},
        PassCase{"ReadAhead", (3 << 20) + 123, {"-r", "1048576"}, false},
        PassCase{"ReadAheadSlowWriter", 200000, {"-r", "65536"}, true},
        PassCase{"ReadsDividingTheBlock", 100000, {"-r", "2048", "-b", "8192"}, true}),
    vt::CaseName());

// The size of the input pipe after a run of vell with -r readSize, the
// test keeping a read end so that the pipe outlives the run.
int inputPipeAfter(const std::string &readSize, const std::vector<std::string> &prefix)
{
    TempDir dir;
    std::string fifo = vt::makeFifo(dir);
    int in[2];
    // The checks in this function are EXPECTs because an ASSERT returns without a value and does
    // not compile in a function that returns int.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    // Four bytes fit into an empty pipe, so this write cannot block although nobody reads yet.
    EXPECT_EQ(write(in[1], "data", 4), 4);
    // With the only write end closed, vell reads the four bytes and then meets the end of input.
    // Left open, it would keep the run waiting.
    close(in[1]);
    // The size belongs to the pipe, not to a descriptor, so this duplicate shows what vell did
    // through its own standard input. Close-on-exec keeps the duplicate out of vell.
    int keep = fcntl(in[0], F_DUPFD_CLOEXEC, 0);
    FifoReader reader(fifo, vt::readOnce());

    vt::Run run = vt::runVell({"-r", readSize, fifo}, in[0], {}, 20000, prefix);
    reader.finish();

    EXPECT_EQ(run.status, 0) << run.err;
    // A failed call gives -1, which matches neither size the callers expect, so it shows up as a
    // failure there.
    int size = fcntl(keep, F_GETPIPE_SZ);
    close(keep);
    return size;
}

// -r above the size of the input pipe enlarges it, so that one read can
// take that much, up to 256 KiB (what the pipe holds, a read takes into
// vell's buffer); above what a pipe may hold, as far as the system allows,
// not the 64 KiB that a refused request would leave.
TEST(SinglePass, ReadAheadEnlargesTheInputPipe)
{
#ifdef VELL_PORTABLE
    GTEST_SKIP() << "built without the Linux-only code, vell leaves pipe sizes alone";
#endif
    EXPECT_EQ(inputPipeAfter("131072", {}), 128 << 10);
    EXPECT_EQ(inputPipeAfter("1048576", {}), 256 << 10);
    std::ifstream maxFile("/proc/sys/fs/pipe-max-size");
    int max = 0;
    ASSERT_TRUE(maxFile >> max);
    if (max >= 256 << 10 || system("setpriv --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no request above what a pipe may hold can be made here";
    // Without CAP_SYS_RESOURCE, which would let a pipe grow past the bound;
    // the bound is a power of two pages, which halving the request meets.
    EXPECT_EQ(inputPipeAfter("4194304", {"setpriv", "--bounding-set=-sys_resource",
                                         "--inh-caps=-sys_resource"}),
              max);
}

// Past the system's soft limit of pipe pages, an unprivileged user's pipes
// cannot grow (EPERM): vell goes on with the pipes it has, and the stream
// is whole.  A user of no account of its own holds its share in pipes it
// grew, then runs vell, from a file (splice) and from a pipe.
// In a child: becomes user, spends its share of pipe pages, and runs vell
// -r 1048576 on fifo with in as standard input, or a pipe that in fills.
[[noreturn]] void feedAsSpentUser(uid_t user, const std::string &in, bool fromAPipe,
                                  const std::string &vell, const std::string &fifo)
{
    // The group goes first, because after setuid the process has no right left to change it.
    // Leaving root also drops the capabilities that would lift the pipe limits. _exit ends the
    // forked child without running the exit handlers and stdio flushing inherited from the test
    // program.
    if (setgid(user) != 0 || setuid(user) != 0)
        _exit(120);
    int grown = 0, p[2];
    // The descriptors are left open on purpose, although p is overwritten at each turn: the pages
    // count against the user only while the pipes exist. They come from pipe, without
    // close-on-exec, so they stay open through the execl below and hold the share for the whole
    // run of vell.
    while (pipe(p) == 0 && fcntl(p[1], F_SETPIPE_SZ, 1 << 20) != -1)
        grown++;
    int fd = open(in.c_str(), O_RDONLY);
    // Without at least one enlarged pipe and then EPERM, the page limit was not what stopped the
    // loop. Running out of descriptors, for example, gives EMFILE and would prove nothing about
    // vell.
    if (grown == 0 || errno != EPERM || fd == -1)
        _exit(121);
    // This pipe is made after the share is spent, so vell cannot enlarge it. A second child fills
    // it, because this process is about to become vell.
    if (fromAPipe && pipe(p) == 0 && fork() == 0) {
        char buf[65536];
        ssize_t n;
        // Keeping the read end here would leave a reader on the pipe after vell had gone, and the
        // write below could then block for good.
        close(p[0]);
        while ((n = read(fd, buf, sizeof buf)) > 0 &&
               write(p[1], buf, static_cast<size_t>(n)) == n)
            continue;
        // Leaving closes this child's write end, which is one half of what lets vell see the end
        // of its input.
        _exit(0);
    }
    if (fromAPipe) {
        // The other half: the write end would otherwise survive the execl, and vell would wait for
        // data from a pipe that it holds open itself.
        close(p[1]);
        fd = p[0];
    }
    dup2(fd, STDIN_FILENO);
    // execl takes a variable argument list, so its end must be a null of pointer type, hence the
    // cast.
    execl(vell.c_str(), vell.c_str(), "-r", "1048576", fifo.c_str(),
          static_cast<char *>(nullptr));
    // Reached only if execl fails; 127 is what a shell returns for a command it cannot find, and
    // differs from the setup codes 120 and 121.
    _exit(127);
}

TEST(SinglePass, ReadAheadGoesOnWhenPipesCannotGrow)
{
#ifdef VELL_PORTABLE
    GTEST_SKIP() << "built without the Linux-only code, vell leaves pipe sizes alone";
#endif
    // Only root may change to an arbitrary user ID, as the child does.
    if (geteuid() != 0)
        GTEST_SKIP() << "running vell as another user needs root";
    for (bool fromAPipe : {false, true}) {
        SCOPED_TRACE(fromAPipe ? "from a pipe" : "from a file");
        TempDir dir;
        // The other user needs to pass through the directory, write the FIFO and read the input.
        // chmod sets these modes exactly, whatever the umask of the test run.
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        std::string fifo = vt::makeFifo(dir);
        ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
        std::string input = pattern(3 << 20, 9);
        std::string in = vt::writeFile(dir, "in", input);
        ASSERT_EQ(chmod(in.c_str(), 0644), 0);
        // A copy of vell that the user can reach, wherever the build is.
        std::string vell = dir.file("vell");
        ASSERT_EQ(system(("cp " + std::string(VELL_PATH) + " " + vell).c_str()), 0);
        // The reader comes late, so that vell's opening makes the FIFO's
        // pipe, which its user's share then bounds.
        FifoReader reader(fifo, [](FifoReader &r) {
            FifoReader::pause(300);
            // readOnce yields the reading function, which is called here on the same reader once
            // the pause is over.
            vt::readOnce()(r);
        });
        // No account, and one of its own per test process: its pipe pages
        // are its own, even beside another run of this test.
        const uid_t user = 50000 + static_cast<uid_t>(getpid() % 10000);

        // The child never comes back into this loop: feedAsSpentUser is noreturn and ends in execl
        // or _exit. After execl the process ID is vell's, so the status reaped below is vell's
        // own.
        pid_t pid = fork();
        if (pid == 0)
            feedAsSpentUser(user, in, fromAPipe, vell, fifo);
        bool timedOut = false;
        int status = vt::reap(pid, 20000, &timedOut);
        reader.finish();

        EXPECT_EQ(status, 0) << "120, 121: the user could not be set up";
        EXPECT_FALSE(timedOut);
        ASSERT_EQ(reader.parts.size(), 1u);
        EXPECT_TRUE(reader.parts[0] == input);
    }
}

TEST(SinglePass, ReaderClosesEarly)
{
    TempDir dir;
    std::string fifo = vt::makeFifo(dir);
    int in = vt::openRead(vt::writeFile(dir, "in", pattern(4 << 20)));
    FifoReader reader(fifo, vt::readThenClose(5000));

    vt::Run run = vt::runVell({fifo}, in);
    reader.finish();

    EXPECT_EQ(run.status, 1);
    std::vector<std::string> got = vt::lines(run.err);
    // The lines of the single pass, then what serves a consumer that reads
    // a part and opens again.
    ASSERT_EQ(got.size(), 5u) << run.err;
    EXPECT_EQ(got[0], "Got SIGIPE");
    EXPECT_EQ(got[1], "Can't write to pipe: Broken pipe");
    EXPECT_EQ(got[2], "Error copying stdout out to pipe(no close expected)");
    ASSERT_EQ(got[3].rfind("Bytes written: ", 0), 0u);
    EXPECT_EQ(got[4], vt::ReopenHint);
    long count = std::stol(got[3].substr(15));
    EXPECT_EQ(count % 4096, 0);
    EXPECT_GE(count, 8192);
    EXPECT_LT(count, 4 << 20);
}

// vell started with a standard descriptor closed: the FIFO must not take
// its place, or the diagnostics would go into the stream.  Standard input
// that cannot be read (a directory) fails the pass the same way.
struct ClosedCase {
    const char *name;
    // Shell text appended after exec "$0" "$@", so that sh changes the descriptor and then turns
    // into vell. 2>&- closes standard error, for example, and </ makes the root directory standard
    // input.
    const char *redirection;
    int status;
    std::string err;
};

class ClosedDescriptor : public testing::TestWithParam<ClosedCase>
{
};

TEST_P(ClosedDescriptor, StreamStaysClean)
{
    const ClosedCase &c = GetParam();
    TempDir dir;
    std::string fifo = vt::makeFifo(dir);
    std::string input = pattern(10000);
    FifoReader reader(fifo, vt::readOnce());

    vt::Run run =
        vt::runVell({fifo}, vt::openRead(vt::writeFile(dir, "in", input)), {}, 20000,
                    {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirection});
    reader.finish();

    EXPECT_EQ(run.status, c.status);
    // In the Stderr case this is empty because the messages have nowhere to go, not because vell
    // has nothing to report.
    EXPECT_EQ(run.err, c.err);
    // Even a failed pass opens the FIFO and closes it, so the reader has one opening, with no
    // bytes in it.
    ASSERT_EQ(reader.parts.size(), 1u);
    // The received bytes are printed on failure, which shows at once whether a diagnostic ended up
    // in the stream.
    EXPECT_TRUE(reader.parts[0] == (c.status == 0 ? input : "")) << reader.parts[0];
}

// open returns the lowest free number. With descriptor 2 closed, the FIFO could become 2 and
// "Bytes written: 10000" would follow the data to the reader. The same holds for 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Fds, ClosedDescriptor,
    testing::Values(ClosedCase{"Stderr", "2>&-", 0, ""},
                    ClosedCase{"Stdout", ">&-", 0, "Bytes written: 10000\n"},
                    ClosedCase{"Stdin", "<&-", 1,
                               "Read from stdin failed: Bad file descriptor\n"
                               "Error copying stdout out to pipe(no close expected)\n"
                               "Bytes written: 0\n"},
                    ClosedCase{"DirectoryAsStdin", "</", 1,
                               "Read from stdin failed: Is a directory\n"
                               "Error copying stdout out to pipe(no close expected)\n"
                               "Bytes written: 0\n"}),
    vt::CaseName());

// Standard error a pipe nobody reads: every diagnostic raises a broken pipe
// of its own, and vell must still come to its end.
TEST(CommandLine, BrokenStandardErrorDoesNotHang)
{
    TempDir dir;
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    // With the read end gone before vell starts, its very first message already raises SIGPIPE or
    // fails with EPIPE.
    close(err[0]);
    std::string path = VELL_PATH;
    std::string operand = dir.file("missing");
    char *argv[] = {&path[0], &operand[0], nullptr};
    // runVell collects standard error and so keeps a reader on it. This test therefore calls spawn
    // itself and passes the broken pipe as the third descriptor.
    const int fds[3] = {-1, -1, err[1]};
    pid_t pid = vt::spawn(argv, environ, fds);
    ASSERT_NE(pid, -1);
    close(err[1]);

    bool timedOut = false;
    // The wait is bounded, so a vell caught reporting its own failed reports makes the test fail
    // instead of stalling the suite.
    int status = vt::reap(pid, 5000, &timedOut);
    EXPECT_FALSE(timedOut) << "vell did not end";
    // The same status as in the MissingPath case: losing the message must not change how the run
    // ends.
    EXPECT_EQ(status, 1);
}

} // namespace

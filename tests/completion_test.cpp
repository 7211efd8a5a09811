// The bash completion, loaded into a real bash and asked to complete a
// few words: options before the operand, FIFOs for it, a command after
// --, and files with {} for the command's arguments.
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace
{

struct CompletionCase {
    const char *name;
    std::vector<std::string> words; // the command line, the last word being completed
    std::vector<std::string> offered;
    std::vector<std::string> notOffered;
    int asFiles = -1; // 1: bash is asked to quote the words as file names
                      // (and give a directory its slash); 0: not; -1: either
};

class Completion : public testing::TestWithParam<CompletionCase>
{
};

TEST_P(Completion, OffersWhatTheWordCanBe)
{
    const CompletionCase &c = GetParam();
    if (!vt::have("bash"))
        GTEST_SKIP() << "bash is not installed";
    vt::TempDir dir;
    vt::makeFifo(dir, "in.fifo");
    vt::writeFile(dir, "plain", "x");
    vt::writeFile(dir, "with space", "x");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    // The words go to bash as its arguments, so that none is quoted here.
    // Outside a completion compopt does nothing: what it is asked is said.
    std::string script = "cd \"$1\" && shift && source \"$0\" && COMP_WORDS=(\"$@\") && "
                         "COMP_CWORD=$(($# - 1)) && "
                         "compopt() { printf '@compopt %s\\n' \"$*\"; } && _vell && "
                         "printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> args = {
        "bash", "-c", script, std::string(VELL_SOURCE_DIR) + "/completion/vell.bash",
        dir.path};
    args.insert(args.end(), c.words.begin(), c.words.end());
    vt::Process bash(args);
    ASSERT_EQ(bash.finish(10000), 0);
    std::vector<std::string> l = vt::lines(bash.output);
    std::set<std::string> got(l.begin(), l.end());
    for (const std::string &w : c.offered)
        EXPECT_TRUE(got.count(w)) << w << " not offered, got: " << bash.output;
    for (const std::string &w : c.notOffered)
        EXPECT_FALSE(got.count(w)) << w << " offered";
    if (c.asFiles != -1) {
        EXPECT_EQ(got.count("@compopt -o filenames"), static_cast<size_t>(c.asFiles))
            << bash.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, Completion,
    testing::Values(
        CompletionCase{
            "Options", {"vell", "-"}, {"-b", "-t", "-f", "-w", "-r", "-m", "-s", "-v", "--"}, {}},
        CompletionCase{"LongOptions", {"vell", "--h"}, {"--help"}, {"--version"}},
        CompletionCase{
            "FifoOperand", {"vell", "-f", ""}, {"in.fifo", "sub"}, {"plain"}, 1},
        CompletionCase{"SizeValue", {"vell", "-r", ""}, {"1M"}, {"in.fifo"}},
        // A size that the FIFO form's -b refuses is never offered.
        CompletionCase{
            "BlockValue", {"vell", "-b", ""}, {"4096", "1048576"}, {"1M", "64K"}},
        CompletionCase{"SecondsValue", {"vell", "-t", ""}, {}, {"in.fifo", "plain"}},
        CompletionCase{
            "CommandAfterDashDash", {"vell", "-t", "5", "--", "ca"}, {"cat"}, {}},
        CompletionCase{"CommandArguments",
                       {"vell", "--", "cat", ""},
                       {"{}", "plain", "in.fifo", "with space", "sub"},
                       {},
                       1},
        CompletionCase{
            "FileWithASpace", {"vell", "--", "cat", "wi"}, {"with space"}, {}, 1},
        CompletionCase{
            "BracesForTheFifo", {"vell", "--", "cat", "{"}, {"{}"}, {"plain"}, 0},
        CompletionCase{"CommandWithoutDashDash",
                       {"vell", "tar", "-xf", ""},
                       {"{}", "plain"},
                       {"-b"}}),
    vt::CaseName());

} // namespace

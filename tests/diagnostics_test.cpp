// The two line formats and what a missing text does to each.
#include <cerrno>

#include <gtest/gtest.h>

#include "diagnostics.hpp"
#include "helpers.hpp"

namespace
{

// One printError call and the exact stderr it must leave. A nonzero err beside withSystemText 0
// shows that errno stays out of the line.
struct LineCase {
    const char *name;
    int withSystemText;
    const char *text;
    int err;
    const char *expected;
};

class PrintErrorTest : public testing::TestWithParam<LineCase>
{
};

TEST_P(PrintErrorTest, WritesOneFormattedLine)
{
    const LineCase &c = GetParam();
    testing::internal::CaptureStderr();
    // Set after the capture starts, since opening the capture makes library calls that may change
    // errno, and right before the call whose system text depends on it.
    errno = c.err;
    printError(c.withSystemText, c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
}

// The newline is added even to text ending in one, hence two. Null text alone writes nothing, not
// even a newline; with system text the colon and error remain.
INSTANTIATE_TEST_SUITE_P(
    Formats, PrintErrorTest,
    testing::Values(
        LineCase{"SystemText", 1, "malloc error", ENOMEM,
                 "malloc error: Cannot allocate memory\n"},
        LineCase{"TextAlone", 0, "Got SIGIPE", EPIPE, "Got SIGIPE\n"},
        LineCase{"OwnNewlineGivesEmptyLine", 0, "Error: Outputfile is not a pipe\n", 0,
                 "Error: Outputfile is not a pipe\n\n"},
        LineCase{"NoTextWritesNothing", 0, nullptr, EPIPE, ""},
        LineCase{"NoTextWithSystemText", 1, nullptr, EPIPE, ": Broken pipe\n"}),
    vt::CaseName());

TEST(PrintMsg, WritesTheTextAndANewline)
{
    testing::internal::CaptureStderr();
    printMsg("Bytes written: 0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bytes written: 0\n");
}

} // namespace

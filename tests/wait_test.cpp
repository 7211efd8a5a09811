// -f with consumers that may not reopen: -w bounds the wait for the second
// opening, and SIGINT, SIGTERM and SIGHUP leave no copy of the data behind.
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

extern char **environ;

namespace
{

using vt::FifoReader;
using vt::pattern;
using vt::TempDir;

struct WaitCase {
    const char *name;
    size_t input;
    std::function<void(FifoReader &)> reader;
    int status;
    std::string last;       // the last line; a '*' in it stands for any text
    bool endsLater = false; // the input a pipe that ends after the reader's close
    std::string err = "";   // all of standard error, where timing cannot change it
};

// Whether line is pattern, where a '*' in pattern stands for any text.
bool matches(const std::string &line, const std::string &pattern)
{
    size_t star = pattern.find('*');
    if (star == std::string::npos)
        return line == pattern;
    std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
    return line.size() >= head.size() + tail.size() && line.rfind(head, 0) == 0 &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

class ReopenWait : public testing::TestWithParam<WaitCase>
{
};

TEST_P(ReopenWait, EndsAsTheConsumerLeftIt)
{
    const WaitCase &c = GetParam();
    vt::Stage s;
    std::string input = pattern(c.input, 3);
    int in = -1;
    std::thread producer;
    if (c.endsLater) {
        // All of it in the pipe at once, its end a moment after the close.
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(write(fds[1], input.data(), input.size()),
                  static_cast<ssize_t>(input.size()));
        in = fds[0];
        producer = std::thread([fd = fds[1]] {
            FifoReader::pause(500);
            close(fd);
        });
    } else {
        in = vt::openRead(vt::writeFile(s.dir, "in", input));
    }
    FifoReader reader(s.fifo, c.reader);
    auto start = std::chrono::steady_clock::now();

    vt::Run run = vt::runVell({"-f", "-w", "1", s.fifo}, in, s.env());
    double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (producer.joinable())
        producer.join();
    reader.finish();

    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> l = vt::lines(run.err);
    ASSERT_FALSE(l.empty());
    EXPECT_TRUE(matches(l.back(), c.last)) << run.err;
    if (!c.err.empty()) {
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_TRUE(reader.parts.back() == input.substr(0, reader.parts.back().size()));
    EXPECT_TRUE(s.tmp.list().empty()) << "the recording is removed";
    if (c.status == 0 && reader.parts.size() == 2) {
        EXPECT_TRUE(reader.parts[1] == input);
    }
    // A second opening that never comes is waited for 1 s, not -t's 1800.
    EXPECT_LT(took, 10.0);
    std::cerr << c.name << ": vell took " << took << " s\n";
}

INSTANTIATE_TEST_SUITE_P(
    Consumers, ReopenWait,
    testing::Values(
        WaitCase{"ReadsAllOfALittle", 5000, vt::readOnce(), 0,
                 "No second opening within 1 s; the first received all 5000 bytes"},
        WaitCase{"ReadsAllOfMoreThanThePipeHolds", 1 << 20, vt::readOnce(), 0,
                 "No second opening within 1 s; the first received all 1048576 bytes"},
        WaitCase{"ClosesEarly", 1 << 20, vt::readThenClose(100), 1,
                 "No second opening within 1 s; the first received * bytes before its "
                 "close"},
        WaitCase{"ReopensInTime", 1 << 20, vt::probeThenRead(100, 300), 0,
                 "p(2): Bytes written from  stdin: *"},
        // A reader that had it all and closed while vell still awaited the
        // input's end: the run ends as it would without -f.  Bytes left
        // unread make it fail, wherever its close met vell.
        WaitCase{"ReadsAllAndTheInputEndsLater", 20480, vt::readThenClose(20480), 0,
                 "No second opening within 1 s; the first received all 20480 bytes", true,
                 "Expected Pipe(1) close after 20480 Bytes\n"
                 "Bytes written to tmpfile: 20480\n"
                 "No second opening within 1 s; the first received all 20480 bytes\n"},
        WaitCase{"ReadsPartAndTheInputEndsLater", 20480, vt::readThenClose(8192), 1,
                 "No second opening within 1 s; the first received * bytes before its "
                 "close",
                 true}),
    vt::CaseName());

struct SignalCase {
    const char *name;
    int sig;
    bool duringFirstPass; // else while the second opening is awaited
};

class EndSignal : public testing::TestWithParam<SignalCase>
{
};

TEST_P(EndSignal, RemovesTheTemporariesAndEndsByTheSignal)
{
    const SignalCase &c = GetParam();
    vt::Stage s;
    // The reader reads once: a part and then holds its opening, or all.
    FifoReader reader(s.fifo,
                      c.duringFirstPass ? vt::partThenRest(1000) : vt::readOnce());
    vt::Child vell({"-f", "-t", "10", s.fifo}, s.env());
    ASSERT_NE(vell.pid, -1);
    std::string input = pattern(5000);
    ASSERT_EQ(write(vell.input, input.data(), input.size()), 5000);
    if (c.duringFirstPass) {
        // The first pass waits for more input once the reader has its part.
        for (int i = 0; i < 500 && reader.parts.empty(); i++)
            FifoReader::pause(10);
        ASSERT_FALSE(reader.parts.empty());
    } else {
        close(vell.input);
        vell.input = -1;
        ASSERT_TRUE(vell.awaitErr("Bytes written to tmpfile: 5000\n")) << vell.errText;
    }

    ASSERT_EQ(kill(vell.pid, c.sig), 0);
    bool timedOut = false;
    int status = vt::reap(vell.pid, 10000, &timedOut);
    reader.finish();

    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 128 + c.sig) << "ended by the signal itself";
    EXPECT_TRUE(s.tmp.list().empty()) << "no copy of the data is left";
    EXPECT_EQ(s.dir.list(), std::vector<std::string>{"fifo"});
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndSignal,
    testing::Values(SignalCase{"IntDuringTheFirstPass", SIGINT, true},
                    SignalCase{"TermDuringTheFirstPass", SIGTERM, true},
                    SignalCase{"HupDuringTheFirstPass", SIGHUP, true},
                    SignalCase{"IntWhileTheReopenIsAwaited", SIGINT, false},
                    SignalCase{"TermWhileTheReopenIsAwaited", SIGTERM, false},
                    SignalCase{"HupWhileTheReopenIsAwaited", SIGHUP, false}),
    vt::CaseName());

} // namespace

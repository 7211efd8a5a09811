// -f with consumers that may not reopen: -w bounds the wait for the second
// opening, and SIGINT, SIGTERM and SIGHUP leave no copy of the data behind.
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <string>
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
    std::string last; // the last line, or its start when it ends in '*'
};

class ReopenWait : public testing::TestWithParam<WaitCase>
{
};

TEST_P(ReopenWait, EndsAsTheConsumerLeftIt)
{
    const WaitCase &c = GetParam();
    TempDir dir, tmp;
    std::string fifo = vt::makeFifo(dir);
    std::string input = pattern(c.input, 3);
    FifoReader reader(fifo, c.reader);
    auto start = std::chrono::steady_clock::now();

    vt::Run run = vt::runVell({"-f", "-w", "1", fifo},
                              vt::openRead(vt::writeFile(dir, "in", input)),
                              {"TMPDIR=" + tmp.path});
    double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reader.finish();

    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> l = vt::lines(run.err);
    ASSERT_FALSE(l.empty());
    if (c.last.back() == '*')
        EXPECT_EQ(l.back().rfind(c.last.substr(0, c.last.size() - 1), 0), 0u) << run.err;
    else
        EXPECT_EQ(l.back(), c.last);
    EXPECT_TRUE(reader.parts.back() == input.substr(0, reader.parts.back().size()));
    EXPECT_TRUE(tmp.list().empty()) << "the recording is removed";
    if (c.status == 0 && reader.parts.size() == 2) {
        EXPECT_TRUE(reader.parts[1] == input);
    }
    // A second opening that never comes is waited for 1 s, not -t's 1800.
    EXPECT_LT(took, 10.0);
    std::cerr << c.name << ": vell took " << took << " s\n";
}

std::function<void(FifoReader &)> readThenClose(size_t n)
{
    return [n](FifoReader &r) {
        int fd = r.open();
        if (fd < 0)
            return;
        r.parts.push_back(r.read(fd, n));
        close(fd);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Consumers, ReopenWait,
    testing::Values(
        WaitCase{"ReadsAllOfALittle", 5000, vt::readOnce(), 0,
                 "No second opening within 1 s; the first received all 5000 bytes"},
        WaitCase{"ReadsAllOfMoreThanThePipeHolds", 1 << 20, vt::readOnce(), 0,
                 "No second opening within 1 s; the first received all 1048576 bytes"},
        WaitCase{"ClosesEarly", 1 << 20, readThenClose(100), 1,
                 "No second opening within 1 s; the first received *"},
        WaitCase{"ReopensInTime", 1 << 20, vt::probeThenRead(100, 300), 0,
                 "p(2): Bytes written from  stdin: *"}),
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
    TempDir dir, tmp;
    std::string fifo = vt::makeFifo(dir);
    // The reader reads once: a part and then holds its opening, or all.
    FifoReader reader(fifo, c.duringFirstPass ? [](FifoReader &r) {
        int fd = r.open();
        if (fd < 0)
            return;
        r.parts.push_back(r.read(fd, 1000));
        r.readAll(fd);
        close(fd);
    }
                                              : vt::readOnce());
    vt::Child vell({"-f", "-t", "10", fifo}, {"TMPDIR=" + tmp.path});
    ASSERT_NE(vell.pid, -1);
    std::string input = pattern(5000);
    ASSERT_EQ(write(vell.input, input.data(), input.size()), 5000);
    if (c.duringFirstPass) {
        // The first pass waits for more input once the recording exists.
        for (int i = 0; i < 500 && (tmp.list().empty() || reader.parts.empty()); i++)
            FifoReader::pause(10);
        ASSERT_EQ(tmp.list().size(), 1u);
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
    EXPECT_TRUE(tmp.list().empty()) << "no copy of the data is left";
    EXPECT_EQ(dir.list(), std::vector<std::string>{"fifo"});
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

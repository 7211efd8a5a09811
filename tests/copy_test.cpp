// The block loop on real descriptors: files, pipes, sockets that keep each
// write's boundary, /dev/full, a directory; as a plain pass and as a pass
// that records every block and serves the reader's close.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "blocks.hpp"
#include "helpers.hpp"
#include "recording.hpp"
#include "temps.hpp"

namespace
{

using vt::pattern;
using vt::TempDir;

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// A pass of standard input's kind from in to out, built by name as the run
// builds it, with no news of openings: a served close just closes the end.
Feed passTo(int out, int in, Recording *rec, int blockSize, int readSize, char *buf,
            int closeServed)
{
    static Counts counts;
    Feed f;

    f.in = in;
    f.fromInput = 1;
    f.out.fd = out;
    f.out.opening = 1;
    f.rec = rec;
    f.blockSize = blockSize;
    f.readSize = readSize;
    f.buf = buf;
    f.closeServed = closeServed;
    f.counts = &counts;
    return f;
}

// A plain pass from in to out with the given sizes, *count added to.
PassEnd copy(int in, int out, int readSize, int blockSize, char *buf, long *count)
{
    Feed f = passTo(out, in, nullptr, blockSize, readSize, buf, 0);
    f.sent = *count;
    PassEnd e = feed(&f);
    *count = static_cast<long>(f.sent);
    return e;
}

// A socket pair whose receiving side sees each write as one record, so the
// size of every write the copier makes can be read back, the empty one too.
struct RecordSink {
    RecordSink()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        int size = 4 << 20;
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    }
    ~RecordSink()
    {
        close(fds[0]);
        if (isOpen(fds[1]))
            close(fds[1]);
    }
    int writeEnd() const
    {
        return fds[1];
    }
    // Copies in (then closed) into the sink with a buffer of the size the
    // pass needs; returns how it ended.
    PassEnd copyFrom(int in, int readSize, int blockSize, long *count)
    {
        std::vector<char> buf(static_cast<size_t>(std::max(blockSize, readSize)));
        PassEnd r = copy(in, fds[1], readSize, blockSize, buf.data(), count);
        close(in);
        return r;
    }
    // Reads, without waiting, every record sent so far.
    std::vector<size_t> drain(std::string *data)
    {
        std::vector<size_t> sizes;
        static char buf[1 << 20];
        for (;;) {
            ssize_t n = recv(fds[0], buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            sizes.push_back(static_cast<size_t>(n));
            data->append(buf, static_cast<size_t>(n));
        }
        return sizes;
    }
    int fds[2];
};

struct BlockCase {
    const char *name;
    size_t inputSize;
    int blockSize;
    std::vector<size_t> writes;
    int readSize = 512;
};

class BlockWrites : public testing::TestWithParam<BlockCase>
{
};

TEST_P(BlockWrites, WholeBlocksThenTheRest)
{
    const BlockCase &c = GetParam();
    TempDir dir;
    std::string input = pattern(c.inputSize);
    int in = vt::openRead(vt::writeFile(dir, "in", input));
    RecordSink sink;
    long count = 0;

    PassEnd r = sink.copyFrom(in, c.readSize, c.blockSize, &count);

    std::string data;
    EXPECT_EQ(sink.drain(&data), c.writes);
    EXPECT_EQ(r, PassDone);
    EXPECT_EQ(count, static_cast<long>(c.inputSize));
    EXPECT_TRUE(data == input);
    EXPECT_TRUE(isOpen(sink.writeEnd())) << "left open for the caller";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockWrites,
    testing::Values(
        BlockCase{"Empty", 0, 4096, {0}}, BlockCase{"Short", 100, 4096, {100}},
        BlockCase{"OneBlock", 4096, 4096, {4096, 0}},
        BlockCase{"OneBlockAndAByte", 4097, 4096, {4096, 1}},
        BlockCase{"SmallBlocks", 1500, 512, {512, 512, 476}},
        BlockCase{"LargeBlocks", 20000, 8192, {8192, 8192, 3616}},
        // Reads larger than the block: whole blocks still, the
        // rest of each read carried over.
        BlockCase{"ReadAheadExactBlocks", 8192, 4096, {4096, 4096, 0}, 65536},
        BlockCase{
            "ReadAheadCarriesOver", 5000, 1024, {1024, 1024, 1024, 1024, 904}, 1536},
        BlockCase{"ReadsDividingTheBlock", 9000, 4096, {4096, 4096, 808}, 2048}),
    vt::CaseName());

struct PieceCase {
    const char *name;
    int blockSize;
    std::vector<size_t> pieces;
    int pauseUs;
    int readSize = 512;
};

class SlowInput : public testing::TestWithParam<PieceCase>
{
};

// Pieces that straddle the 512-byte boundaries: a read that asked for more
// than the rest of its piece would overrun the block or make it uneven.
TEST_P(SlowInput, PiecesNeverBreakTheBlocks)
{
    const PieceCase &c = GetParam();
    std::string input = pattern(30000, 7);
    vt::SlowWriter writer(input, c.pieces, c.pauseUs);
    int in = writer.takeReadEnd();
    RecordSink sink;
    long count = 0;

    PassEnd r = sink.copyFrom(in, c.readSize, c.blockSize, &count);
    writer.join();

    std::string data;
    std::vector<size_t> sizes = sink.drain(&data);
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 0; i + 1 < sizes.size(); i++)
        EXPECT_EQ(sizes[i], static_cast<size_t>(c.blockSize)) << "write " << i;
    EXPECT_EQ(sizes.back(), input.size() % static_cast<size_t>(c.blockSize));
    EXPECT_EQ(r, PassDone);
    EXPECT_EQ(count, 30000);
    EXPECT_TRUE(data == input);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, SlowInput,
    testing::Values(PieceCase{"OddPieces", 4096, {1, 700, 333, 4095, 2, 511}, 200},
                    PieceCase{"SingleBytes", 1024, {1}, 0},
                    PieceCase{"JustOverARead", 512, {513}, 100},
                    PieceCase{"LargePieces", 2048, {5000, 3}, 200},
                    PieceCase{
                        "ReadAheadOddPieces", 4096, {1, 700, 9000, 4095, 2}, 200, 65536},
                    PieceCase{"ReadAheadNotAMultiple", 1024, {333, 5000}, 100, 1536},
                    PieceCase{"ReadsDividingTheBlock", 8192, {1, 3000, 777}, 100, 2048}),
    vt::CaseName());

TEST(BlockCopier, AddsToTheCounter)
{
    TempDir dir;
    int in = vt::openRead(vt::writeFile(dir, "in", pattern(100)));
    RecordSink sink;
    char buf[4096];
    long count = 1000;

    EXPECT_EQ(copy(in, sink.writeEnd(), 512, 4096, buf, &count), PassDone);
    EXPECT_EQ(count, 1100);
    close(in);
}

// A pipe whose reader takes `take` bytes and goes away.
struct ClosingReader {
    ClosingReader(size_t take)
    {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        thread = std::thread([this, take] {
            std::string got;
            char buf[4096];
            while (got.size() < take) {
                ssize_t n = read(fds[0], buf, std::min(sizeof buf, take - got.size()));
                if (n <= 0)
                    break;
                got.append(buf, static_cast<size_t>(n));
            }
            received = got.size();
            close(fds[0]);
            closed = true;
        });
    }
    ~ClosingReader()
    {
        thread.join();
        if (isOpen(fds[1]))
            close(fds[1]);
    }
    int fds[2];
    std::thread thread;
    std::atomic<size_t> received{0};
    std::atomic<bool> closed{false};
};

struct CloseCase {
    const char *name;
    int blockSize;
    size_t take;
};

class ReaderCloses : public testing::TestWithParam<CloseCase>
{
};

// The reader goes away part-way: the write fails, only whole blocks written
// before count, and a block the pipe took only part of is not counted.
TEST_P(ReaderCloses, FailsAndCountsOnlyWholeBlocks)
{
    const CloseCase &c = GetParam();
    TempDir dir;
    int in = vt::openRead(vt::writeFile(dir, "in", pattern(2 << 20)));
    ClosingReader reader(c.take);
    std::vector<char> buf(static_cast<size_t>(c.blockSize));
    long count = 0;

    testing::internal::CaptureStderr();
    PassEnd r = copy(in, reader.fds[1], 512, c.blockSize, buf.data(), &count);
    std::string err = testing::internal::GetCapturedStderr();
    close(in);

    EXPECT_EQ(r, PassWriteFailed);
    EXPECT_EQ(err, "Can't write to pipe: Broken pipe\n");
    EXPECT_EQ(count % c.blockSize, 0);
    // Whatever was counted went into the pipe, which holds 64 KiB, or one
    // block where vell could grow it to hold one.
    EXPECT_LE(static_cast<size_t>(count),
              c.take + std::max<size_t>(65536, static_cast<size_t>(c.blockSize)));
    EXPECT_FALSE(isOpen(reader.fds[1]));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ReaderCloses,
    testing::Values(CloseCase{"DefaultBlocks", 4096, 8192},
                    // A block larger than a new pipe: where the pipe cannot
                    // be grown, the write is cut short when the reader
                    // leaves, and the block must not count.
                    CloseCase{"BlockLargerThanPipe", 262144, 100000}),
    vt::CaseName());

struct FaultCase {
    const char *name;
    const char *inPath;  // null: a small file
    const char *outPath; // null: a socket
    PassEnd result;
    const char *line;
};

class BlockCopierFaults : public testing::TestWithParam<FaultCase>
{
};

TEST_P(BlockCopierFaults, ReportCloseAndReturnTheCode)
{
    const FaultCase &c = GetParam();
    TempDir dir;
    int in = vt::openInput(dir, c.inPath, 5000);
    ASSERT_GE(in, 0);
    RecordSink sink;
    int out = c.outPath ? open(c.outPath, O_WRONLY | O_CLOEXEC) : sink.writeEnd();
    ASSERT_GE(out, 0);
    char buf[4096];
    long count = 0;

    testing::internal::CaptureStderr();
    EXPECT_EQ(copy(in, out, 512, 4096, buf, &count), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(isOpen(out));
    close(in);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BlockCopierFaults,
    testing::Values(FaultCase{"DirectoryAsInput", "/", nullptr, PassReadFailed,
                              "Read from stdin failed: Is a directory\n"},
                    FaultCase{"FullDevice", nullptr, "/dev/full", PassWriteFailed,
                              "Can't write to pipe: No space left on device\n"}),
    vt::CaseName());

// Sizes the gathering cannot work with fail the pass instead of dividing by
// zero or overrunning the buffer.
TEST(BlockCopier, RefusesSizesItCannotGatherWith)
{
    TempDir dir;
    char buf[4096];
    for (int readSize : {0, -512, 1536}) {
        int in = vt::openRead(vt::writeFile(dir, "in", pattern(100)));
        RecordSink sink;
        long count = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(copy(in, sink.writeEnd(), readSize, 4096, buf, &count), PassReadFailed);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Can't gather blocks of 4096 bytes from reads of " +
                      std::to_string(readSize) + " bytes: Invalid argument\n");
        close(in);
    }
}

// The recording pass, with a recording in a directory of its own and a
// broken-pipe handler that counts as vell's does.
volatile sig_atomic_t Broken = 0;

class Recorder : public testing::Test
{
  protected:
    void SetUp() override
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) { Broken = Broken + 1; };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPIPE, &sa, &oldPipe);
        Broken = 0;
        ASSERT_GE(createRecording(&rec, dir.path.c_str()), 0);
    }
    void TearDown() override
    {
        sigaction(SIGPIPE, &oldPipe, nullptr);
        discardRecording(&rec);
    }
    bool recordingExists() const
    {
        struct stat st;
        return stat(tempName(TempRecording), &st) == 0;
    }
    // A pass that records every block and serves the reader's close;
    // *count is added to.
    PassEnd run(int in, int out, long *count, std::string *err, int blockSize = 4096)
    {
        std::vector<char> buf(static_cast<size_t>(blockSize));
        Feed f = passTo(out, in, &rec, blockSize, 512, buf.data(), 1);
        f.sent = *count;
        testing::internal::CaptureStderr();
        PassEnd r = feed(&f);
        *err = testing::internal::GetCapturedStderr();
        *count = static_cast<long>(f.sent);
        missed = f.missed;
        return r;
    }
    TempDir dir;
    Recording rec;
    int missed = 0;
    struct sigaction oldPipe;
};

// The reader closes while the copier waits for more input: the close is
// seen at once, with no write, and everything read stays recorded.
TEST_F(Recorder, CloseWhileInputIsAwaited)
{
    std::string input = pattern(20000, 3);
    ClosingReader reader(8192);
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    // Two blocks and a piece of the third, then nothing until the reader has
    // gone: only its close can end the waiting.  The rest comes after.
    ASSERT_EQ(write(feed[1], input.data(), 9000), 9000);
    std::thread rest([&] {
        for (int i = 0; i < 5000 && !reader.closed; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(write(feed[1], input.data() + 9000, 11000), 11000);
        close(feed[1]);
    });
    long count = 0;
    std::string err;

    PassEnd r = run(feed[0], reader.fds[1], &count, &err);
    rest.join();
    close(feed[0]);

    EXPECT_EQ(r, PassClosed);
    EXPECT_EQ(count, 8192);
    EXPECT_EQ(err, "") << "the line of the close is the serving's";
    EXPECT_EQ(Broken, 0);
    EXPECT_EQ(missed, 1);
    EXPECT_FALSE(isOpen(reader.fds[1])) << "let go of at once";
    EXPECT_GE(rec.fd, 0) << "kept open to be read back";
    // The third block is completed for the recording, and no more is read.
    std::string recorded = vt::slurp(tempName(TempRecording));
    EXPECT_EQ(recorded.size(), 12288u);
    EXPECT_TRUE(recorded == input.substr(0, 12288));
}

// The reader closes while the copier is blocked writing the second block
// into a full pipe: the write fails after a broken pipe, and the block stays
// recorded though it was not delivered.
TEST_F(Recorder, CloseDuringAWriteKeepsTheFailedBlock)
{
    std::string input = pattern(20000, 3);
    int in = vt::openRead(vt::writeFile(dir, "in", input));
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
    pid_t copier = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread reader([&] {
        // Leave without reading once the first block fills the pipe and the
        // copier has sat in a write (the second block's) for a while.
        std::string path = "/proc/self/task/" + std::to_string(copier) + "/syscall";
        std::string writing = std::to_string(SYS_write) + " ";
        for (int i = 0, steady = 0; i < 5000 && steady < 5; i++) {
            int queued = 0;
            ioctl(out[0], FIONREAD, &queued);
            std::string state = vt::slurp(path);
            steady = queued == 4096 && state.rfind(writing, 0) == 0 ? steady + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        close(out[0]);
    });
    long count = 0;
    std::string err;

    PassEnd r = run(in, out[1], &count, &err);
    reader.join();
    close(in);

    EXPECT_EQ(r, PassClosed);
    EXPECT_EQ(count, 4096);
    EXPECT_EQ(err, "") << "the line of the close is the serving's";
    EXPECT_EQ(Broken, 1);
    EXPECT_FALSE(isOpen(out[1]));
    EXPECT_TRUE(vt::slurp(tempName(TempRecording)) == input.substr(0, 8192));
}

TEST_F(Recorder, InputEndsFirst)
{
    std::string input = pattern(10000, 4);
    int in = vt::openRead(vt::writeFile(dir, "in", input));
    RecordSink sink;
    long count = 0;
    std::string err;

    EXPECT_EQ(run(in, sink.writeEnd(), &count, &err), PassDone);
    EXPECT_EQ(count, 10000);
    close(in);
    std::string data;
    EXPECT_EQ(sink.drain(&data), (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_TRUE(data == input);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(isOpen(sink.writeEnd())) << "left open at end of input";
    EXPECT_GE(rec.fd, 0) << "kept open to be read back";
    EXPECT_TRUE(vt::slurp(tempName(TempRecording)) == input);
}

struct LimitCase {
    const char *name;
    long start;
    size_t input;
    long result;
    bool stopped; // the recording stopped at the limit
};

class RecorderLimit : public Recorder, public testing::WithParamInterface<LimitCase>
{
};

// The limit is checked before each block on what has been recorded so far;
// past it the recording goes and the first opening is still fed.
TEST_P(RecorderLimit, StopsRecordingOnlyPastTheLimit)
{
    const LimitCase &c = GetParam();
    std::string input = pattern(c.input);
    int in = vt::openRead(vt::writeFile(dir, "in", input));
    RecordSink sink;
    long count = c.start;
    rec.size = c.start; // as if the recording held that much already
    std::string err;

    EXPECT_EQ(run(in, sink.writeEnd(), &count, &err), PassDone);
    EXPECT_EQ(count, c.result);
    close(in);
    EXPECT_EQ(err, "");
    EXPECT_EQ(rec.stopped, c.stopped ? 1 : 0);
    EXPECT_EQ(recordingExists(), !c.stopped);
    EXPECT_EQ(rec.fd >= 0, !c.stopped);
    std::string data;
    sink.drain(&data);
    EXPECT_TRUE(data == input) << "the first opening gets everything";
    EXPECT_TRUE(isOpen(sink.writeEnd()));
}

INSTANTIATE_TEST_SUITE_P(
    Limit, RecorderLimit,
    testing::Values(LimitCase{"AtTheLimit", TmpLimit, 4096, TmpLimit + 4096, false},
                    LimitCase{"OneByteOver", TmpLimit + 1, 4096, TmpLimit + 4097, true},
                    // Past the limit with nothing left to record: the empty
                    // last block does not stop the recording.
                    LimitCase{"OverWithNothingLeft", TmpLimit + 1, 0, TmpLimit + 1,
                              false}),
    vt::CaseName());

struct RecorderFaultCase {
    const char *name;
    const char *inPath;  // null: a file of 10000 bytes
    const char *outPath; // null: a socket
    const char *tmpPath; // null: the recording
    PassEnd result;
    const char *line;
};

class RecorderFaults : public Recorder,
                       public testing::WithParamInterface<RecorderFaultCase>
{
};

TEST_P(RecorderFaults, ReportCloseAndRemoveTheRecording)
{
    const RecorderFaultCase &c = GetParam();
    int in = vt::openInput(dir, c.inPath, 10000);
    RecordSink sink;
    int out = c.outPath ? open(c.outPath, O_WRONLY | O_CLOEXEC) : sink.writeEnd();
    if (c.tmpPath) {
        close(rec.fd);
        rec.fd = open(c.tmpPath, O_WRONLY | O_CLOEXEC);
    }
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ASSERT_GE(rec.fd, 0);
    long count = 0;
    std::string err;

    EXPECT_EQ(run(in, out, &count, &err), c.result);
    close(in);
    EXPECT_EQ(err, c.line);
    EXPECT_FALSE(isOpen(out));
    EXPECT_EQ(rec.fd, -1);
    EXPECT_FALSE(recordingExists());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecorderFaults,
    testing::Values(
        RecorderFaultCase{"UnexpectedClose", nullptr, "/dev/full", nullptr,
                          PassWriteFailed,
                          "Unexpected pipe(1) close: No space left on device\n"},
        RecorderFaultCase{"DirectoryAsInput", "/", nullptr, nullptr, PassReadFailed,
                          "Read from stdin failed: Is a directory\n"}),
    vt::CaseName());

// A recording that refuses a block (a full disk, a file size limit that
// cuts a write short part-way) stops, as the limit stops it: no short copy
// is kept, and the first opening is fed on to the end.
TEST_F(Recorder, RecordingThatRefusesStopsAndTheFeedGoesOn)
{
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "/dev/full" : "a file size limit");
        std::string input = pattern(20000);
        int in = vt::openRead(vt::writeFile(dir, "in", input));
        RecordSink sink;
        long count = 0;
        std::string err;
        if (full) {
            close(rec.fd);
            rec.fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        }
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        void (*oldXfsz)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = {6000, old.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, full ? &old : &small), 0);

        PassEnd r = run(in, sink.writeEnd(), &count, &err);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldXfsz);
        close(in);

        EXPECT_EQ(r, PassDone);
        EXPECT_EQ(count, 20000);
        EXPECT_EQ(err, "");
        EXPECT_EQ(rec.stopped, 1);
        EXPECT_EQ(rec.err, full ? ENOSPC : EFBIG);
        EXPECT_EQ(rec.fd, -1);
        EXPECT_FALSE(recordingExists());
        std::string got;
        sink.drain(&got);
        EXPECT_TRUE(got == input);
        ASSERT_GE(createRecording(&rec, dir.path.c_str()), 0);
    }
}

} // namespace

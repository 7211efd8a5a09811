// The watch's rules without a kernel: raw fanotify buffers that Linux 7.3
// wrote on ext4, tmpfs and overlayfs, as root and unprivileged (data/,
// with INDEX.tsv saying what each holds), layouts of other kernels made
// here, and sequences of changes, each against what it must say.  A new
// kernel's layout goes in as a buffer, and the rules are tested on it on
// any machine.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events.hpp"
#include "rules.hpp"

namespace
{

void tellOpener(Story *s, const FanEvent *opener)
{
    Event e;
    e.kind = Opened;
    e.opener = *opener;
    noteEvent(s, &e);
}

void tell(Story *s, EventKind kind, int change = 0, int count = 0)
{
    Event e;
    e.kind = kind;
    e.change = change;
    e.count = count;
    noteEvent(s, &e);
}

const std::string EventsDir =
    std::string(VELL_SOURCE_DIR) + "/tests/data/fanotify-events";

std::string readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One capture: its file, who listened, and the scenario it ran.
struct Capture {
    std::string file;
    std::string scenario;
    pid_t listener = 0;
    int events = 0;
};

std::vector<Capture> captures()
{
    std::vector<Capture> all;
    std::ifstream index(EventsDir + "/INDEX.tsv");
    std::string line;
    std::getline(index, line); // the heading
    std::regex listener("listener=([0-9]+)"), events("events=([0-9]+)");
    while (std::getline(index, line)) {
        std::vector<std::string> f;
        std::stringstream cols(line);
        for (std::string c; std::getline(cols, c, '\t');)
            f.push_back(c);
        if (f.size() < 6)
            continue;
        Capture c;
        c.file = f[0];
        c.scenario = f[4];
        std::smatch m;
        if (std::regex_search(line, m, listener))
            c.listener = static_cast<pid_t>(std::stol(m[1]));
        if (std::regex_search(line, m, events))
            c.events = std::stoi(m[1]);
        all.push_back(c);
    }
    return all;
}

// What each scenario's openings are: vell's own, and other processes'.
void expected(const std::string &scenario, int *own, int *others)
{
    *own = scenario == "own" || scenario == "own-and-reader";
    *others = scenario == "two-readers" ? 2 : scenario == "own" ? 0 : 1;
}

} // namespace

// Every captured buffer parses event by event, each by its own length,
// and its openers are the scenario's: one reader that opened twice is
// one, two readers are two, and vell's own opening is no reader.
TEST(Rules, CapturedEventsTellTheOpeners)
{
    std::vector<Capture> all = captures();
    ASSERT_GE(all.size(), 25u) << "INDEX.tsv was read";
    for (const Capture &c : all) {
        SCOPED_TRACE(c.file);
        std::string buf = readBytes(EventsDir + "/" + c.file);
        Story s;
        FileId first;
        int at = 0, n = 0, r;
        FanEvent e;
        while ((r = parseFanEvent(buf.data(), static_cast<int>(buf.size()), &at,
                                  c.listener, &e)) == 1) {
            EXPECT_GT(e.id.len, 0u) << "the event names its file";
            if (n == 0)
                first = e.id;
            EXPECT_TRUE(sameId(&first, &e.id)) << "every event names the one FIFO";
            tellOpener(&s, &e);
            n++;
        }
        EXPECT_EQ(r, 0) << "the buffer ends on an event's end";
        EXPECT_EQ(n, c.events);
        int own, others;
        expected(c.scenario, &own, &others);
        EXPECT_EQ(s.openers.own, own);
        EXPECT_EQ(openersOf(&s), others);
    }
}

namespace
{

// A fanotify event made here: the metadata, then, with handle > 0, a
// file-handle record of that many handle bytes.
void addEvent(std::string *buf, pid_t pid, int handle, uint8_t vers = 3,
              int32_t lenDelta = 0)
{
    std::string e(24, '\0');
    auto put32 = [&e](size_t at, uint32_t v) { memcpy(&e[at], &v, 4); };
    uint64_t mask = 0x20; // FAN_OPEN
    int recLen = handle > 0 ? 4 + 8 + 8 + handle : 0;
    put32(0, static_cast<uint32_t>(24 + recLen + lenDelta));
    e[4] = static_cast<char>(vers);
    uint16_t metaLen = 24;
    memcpy(&e[6], &metaLen, 2);
    memcpy(&e[8], &mask, 8);
    put32(16, static_cast<uint32_t>(-1)); // FAN_NOFD
    put32(20, static_cast<uint32_t>(pid));
    if (handle > 0) {
        std::string rec(static_cast<size_t>(recLen), '\x5a');
        rec[0] = 1; // FAN_EVENT_INFO_TYPE_FID
        rec[1] = 0;
        uint16_t l = static_cast<uint16_t>(recLen);
        memcpy(&rec[2], &l, 2);
        uint32_t bytes = static_cast<uint32_t>(handle);
        int32_t type = 1;
        memcpy(&rec[12], &bytes, 4);
        memcpy(&rec[16], &type, 4);
        e += rec;
    }
    *buf += e;
}

struct LayoutCase {
    const char *name;
    std::vector<int> handles; // per event: its handle's bytes, 0 for none
    std::vector<pid_t> pids;
    int truncate; // bytes cut off the end of the buffer
    uint8_t vers;
    int lenDelta; // added to the first event's event_len
    int events;   // parsed before the end (or the failure)
    int last;     // parseFanEvent's last answer
    int others;   // openers of what parsed
};

class Layouts : public testing::TestWithParam<LayoutCase>
{
};

} // namespace

// Other kernels' layouts: events of the metadata alone (as a group without
// FID reports), handles of any size, events cut short or of another
// version.  What cannot be parsed is a failure, never a count.
TEST_P(Layouts, ParseEachEventByItsLength)
{
    const LayoutCase &c = GetParam();
    std::string buf;
    for (size_t i = 0; i < c.handles.size(); i++)
        addEvent(&buf, c.pids[i], c.handles[i], c.vers, i == 0 ? c.lenDelta : 0);
    buf.resize(buf.size() - static_cast<size_t>(c.truncate));
    Story s;
    FanEvent e;
    int at = 0, n = 0, r;
    while ((r = parseFanEvent(buf.data(), static_cast<int>(buf.size()), &at, 7, &e)) ==
           1) {
        if (e.id.len == 0)
            tell(&s, OpenersUntold);
        tellOpener(&s, &e);
        n++;
    }
    EXPECT_EQ(n, c.events);
    EXPECT_EQ(r, c.last);
    if (r == -1) {
        EXPECT_EQ(errno, EPROTO);
    }
    EXPECT_EQ(openersOf(&s), c.others);
    // An event that cannot be parsed is a loss: its story is never whole.
    if (r == -1) {
        tell(&s, WatchLost);
        EXPECT_NE(judgeStory(&s, 0), Whole);
        EXPECT_NE(judgeStory(&s, 1), Whole);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, Layouts,
    testing::Values(
        // 52, 56 and 76 bytes an event: ext4's, tmpfs's and overlayfs's
        // handles on Linux 7.3.
        LayoutCase{"Ext4", {8, 8}, {100, 101}, 0, 3, 0, 2, 0, 2},
        LayoutCase{"Tmpfs", {12, 12, 12}, {100, 0, 0}, 0, 3, 0, 3, 0, 3},
        LayoutCase{"Overlay", {32, 32}, {100, 100}, 0, 3, 0, 2, 0, 1},
        LayoutCase{"OwnAndAnother", {8, 8}, {7, 0}, 0, 3, 0, 2, 0, 1},
        // 24 bytes an event: no record names the file.
        LayoutCase{"MetadataAlone", {0, 0}, {100, 101}, 0, 3, 0, 2, 0, -1},
        LayoutCase{"CutShort", {8, 8}, {100, 101}, 10, 3, 0, 1, -1, 1},
        LayoutCase{"OtherVersion", {8}, {100}, 0, 2, 0, 0, -1, 0},
        LayoutCase{"LengthBelowMetadata", {8}, {100}, 0, 3, -40, 0, -1, 0},
        LayoutCase{"LengthPastBuffer", {8}, {100}, 0, 3, 8, 0, -1, 0}),
    [](const testing::TestParamInfo<LayoutCase> &i) { return i.param.name; });

namespace
{

// A story, told: 'O' an opening, 'R' a read, 'C' a reader's close, 'X'
// an overflow, as inotify tells them; vell's own looks: 'H' the consumer
// holding two openings, 'h' one, 'u' a count that could not be had, 'P'
// an opening that met the pipe let go of, 'S' a reader that no opening
// told; openers as fanotify tells them (a pid, 0 for one told without, -1
// for vell's own).
struct StoryCase {
    const char *name;
    const char *changes;
    std::vector<pid_t> openers;
    bool unknown; // the openers could not be told apart
    bool exact;
    Verdict verdict;
};

class Stories : public testing::TestWithParam<StoryCase>
{
};

} // namespace

TEST_P(Stories, GiveTheirVerdict)
{
    const StoryCase &c = GetParam();
    Story s;
    for (const char *p = c.changes; *p != '\0'; p++) {
        switch (*p) {
        case 'H':
        case 'h':
        case 'u':
            tell(&s, ConsumerHolds, 0, *p == 'H' ? 2 : *p == 'h' ? 1 : -1);
            break;
        case 'P':
            tell(&s, OldPipeMet);
            break;
        case 'S':
            tell(&s, ReaderStayed);
            break;
        default:
            tell(&s, Changed,
                 *p == 'O'   ? SeenOpen
                 : *p == 'R' ? SeenRead
                 : *p == 'X' ? SeenLost
                             : SeenReaderClose);
        }
    }
    for (pid_t pid : c.openers) {
        FanEvent e;
        e.own = pid == -1;
        e.pid = pid == -1 ? 7 : pid;
        tellOpener(&s, &e);
    }
    if (c.unknown)
        tell(&s, OpenersUntold);
    EXPECT_EQ(judgeStory(&s, c.exact), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Stories,
    testing::Values(
        // The FIFO form's operand: vell's own opening is among the changes.
        StoryCase{"OneReader", "ORC", {-1, 100}, false, false, Whole},
        StoryCase{"TwoAtOnce", "OR", {-1, 100, 101}, false, false, Shared},
        StoryCase{"TwoAtOnceUnprivileged", "OR", {-1, 0, 0}, false, false, Shared},
        StoryCase{"FirstTookNothing", "OCOR", {-1, 100, 101}, false, false, Whole},
        StoryCase{"SameReaderToldTwice", "OCOR", {-1, 0, 0}, false, false, Whole},
        StoryCase{"SamePidToldTwice", "OR", {-1, 100, 100}, false, false, Whole},
        StoryCase{"OpeningAfterARead", "ORO", {-1, 100}, false, false, Joined},
        StoryCase{"OpeningAfterAReadAndAClose", "ORCO", {-1, 100}, false, false, Cut},
        StoryCase{"ProbeBesideTheReader", "ORORC", {-1, 100, 101}, false, false, Joined},
        StoryCase{
            "ProbeBeforeTheFirstRead", "OOCRC", {-1, 100, 101}, false, false, Whole},
        StoryCase{"Overflow", "ORX", {-1, 100}, false, false, Untold},
        StoryCase{"CutOutranksALoss", "ORCOX", {-1, 100}, false, false, Cut},
        StoryCase{"ConsumerHoldsTwo", "ORH", {}, true, true, Shared},
        StoryCase{"ConsumerHoldsOne", "ORhC", {}, true, true, Whole},
        StoryCase{"ConsumerUncounted", "ORuC", {}, true, true, Whole},
        StoryCase{"MetThePipeLetGo", "P", {}, true, false, Cut},
        StoryCase{"ReaderNoOpeningTold", "ORCS", {-1, 100}, false, false, Shared},
        StoryCase{"OpenersUnknown", "OR", {-1, 100, 101}, true, false, Whole},
        StoryCase{"OnlyVell", "O", {-1}, false, false, Whole},
        // A FIFO watched before anyone could open it.
        StoryCase{"ExactOne", "ORC", {100}, false, true, Whole},
        StoryCase{"ExactTwoPresent", "OOR", {100, 101}, false, true, Shared},
        StoryCase{"ExactOpeningsMerged", "OR", {100, 101}, false, true, Shared},
        StoryCase{"ExactReopenedUnread", "OCOR", {100}, false, true, Whole},
        StoryCase{"ExactCut", "ORCO", {100}, false, true, Cut}),
    [](const testing::TestParamInfo<StoryCase> &i) { return i.param.name; });

// Past the room for pids, every further process still counts.
TEST(Rules, ManyOpenersAllCount)
{
    Story s;
    for (pid_t pid = 100; pid < 120; pid++) {
        FanEvent e;
        e.pid = pid;
        tellOpener(&s, &e);
    }
    EXPECT_EQ(openersOf(&s), 20);
}

namespace
{

// A recorded inotify buffer (data/inotify-events, INDEX.tsv says how each
// was made), with the openers fanotify would tell beside it (as Stories
// has them: vell's own is -1), and what the story must say.  Each buffer
// was watched from before any opening, with the writer's own among them,
// as the FIFO form watches its operand.
struct RecordedCase {
    const char *name;
    const char *file;
    const char *letters; // what it holds, as inotify told it
    std::vector<pid_t> openers;
    Verdict verdict;
};

class Recorded : public testing::TestWithParam<RecordedCase>
{
};

} // namespace

TEST_P(Recorded, ParseAndJudge)
{
    const RecordedCase &c = GetParam();
    std::string buf =
        readBytes(std::string(VELL_SOURCE_DIR) + "/tests/data/inotify-events/" + c.file);
    Story s;
    std::string letters;
    int at = 0, wd = 0, bits;
    while ((bits = parseChange(buf.data(), static_cast<int>(buf.size()), &at, &wd)) > 0) {
        letters += bits & SeenLost ? "X" : "";
        letters += bits & SeenOpen ? "O" : "";
        letters += bits & SeenRead ? "R" : "";
        letters += bits & SeenReaderClose ? "C" : "";
        tell(&s, Changed, bits);
    }
    EXPECT_EQ(bits, 0) << "the buffer ends on an event's end";
    EXPECT_EQ(letters, c.letters);
    for (pid_t pid : c.openers) {
        FanEvent e;
        e.own = pid == -1;
        e.pid = pid == -1 ? 7 : pid;
        tellOpener(&s, &e);
    }
    EXPECT_EQ(judgeStory(&s, 0), c.verdict);
    // Cut short, the last event is no event: a loss, never whole.
    Story cut;
    at = 0;
    while ((bits = parseChange(buf.data(), static_cast<int>(buf.size()) - 3, &at, &wd)) >
           0)
        tell(&cut, Changed, bits);
    EXPECT_EQ(bits, -1);
    EXPECT_EQ(errno, EPROTO);
    tell(&cut, WatchLost);
    EXPECT_NE(judgeStory(&cut, 0), Whole);
}

INSTANTIATE_TEST_SUITE_P(
    Linux73, Recorded,
    testing::Values(
        RecordedCase{"OneReader", "one-reader.bin", "ORC", {-1, 100}, Whole},
        // A probe that opens and closes while another reads everything:
        // before the first read it took nothing; after it, what it took
        // cannot be told.
        RecordedCase{
            "ProbeBeforeTheRead", "probe-before-read.bin", "OCRC", {-1, 100, 101}, Whole},
        RecordedCase{
            "ProbeMidStream", "probe-mid-stream.bin", "OROCRC", {-1, 100, 101}, Joined},
        RecordedCase{
            "TookNothingThenAll", "nothing-then-all.bin", "OCORC", {-1, 100}, Whole},
        RecordedCase{"TookNothingThenAllUnprivileged",
                     "nothing-then-all.bin",
                     "OCORC",
                     {-1, 0, 0},
                     Whole},
        RecordedCase{
            "ReopenJoinsTheFirstPipe", "reopen-after-read.bin", "ORCORC", {-1, 100}, Cut},
        RecordedCase{"TwoAtOnce", "two-at-once.bin", "ORC", {-1, 100, 101}, Shared},
        RecordedCase{
            "TwoAtOnceUnprivileged", "two-at-once.bin", "ORC", {-1, 0, 0}, Shared},
        RecordedCase{"TwoAMillisecondApart",
                     "two-a-ms-apart.bin",
                     "ORORC",
                     {-1, 100, 101},
                     Joined},
        RecordedCase{"Overflow", "overflow.bin", "OCOCX", {-1, 100}, Untold}),
    [](const testing::TestParamInfo<RecordedCase> &i) { return i.param.name; });

/*
 * Starts vell and other programs as child processes, feeds and drains their pipes and FIFOs, and
 * reaps them. The code that starts a child builds its argument and environment strings in vectors,
 * turns them into null-ended pointer arrays, hands them to spawn(), and then closes the child's
 * ends in the parent, since a pipe shows end of file only after the last copy of its write end is
 * closed. Output goes through capture() and the exit status through reap(), both held to a
 * steady-clock deadline. FifoReader and SlowWriter run threads that use their object's members, so
 * each joins in its destructor.
 */
#include "helpers.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char **environ;

namespace vt
{

namespace
{

// Writers in the tests see EPIPE rather than dying of SIGPIPE when vell
// goes away; children get the default action back.
const bool sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait for ever". The cast drops
// fractions, so 0.9 ms left already counts as 0, that is, as passed.
int msLeft(Clock::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The callback of nftw(): a result other than 0 stops the walk, so the first entry that can't be
// removed leaves the rest in place.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

} // namespace

std::vector<std::string> wrapperPrefix()
{
    std::vector<std::string> words;
    const char *w = getenv("VELL_TEST_WRAPPER");
    std::istringstream in(w != nullptr ? w : "");
    // Splits on white space alone, so quotes in the variable have no effect: "strace -f" gives two
    // words. Unset and empty both give no words.
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // Named by the test process, so that what a killed one left can be
    // told and removed (tests/tidy).
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vell-test-" +
                       std::to_string(getpid()) + "-XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so it needs the string's own buffer. On
    // failure the process ends here: with path left empty, file("x") would name "/x", outside any
    // test directory.
    if (mkdtemp(&tmpl[0]) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        abort();
    }
    path = tmpl;
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits the contents before their directory, so that remove() finds each directory
    // empty. FTW_PHYS doesn't follow symbolic links: a link goes, and what it points to stays. At
    // most 16 directories are held open at a time.
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> TempDir::listOf(const std::string &dir)
{
    std::vector<std::string> names;
    // A directory that can't be opened gives the same empty list as one without entries, and fails
    // no test.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

std::string makeFifo(const TempDir &dir, const std::string &name)
{
    std::string path = dir.file(name);
    if (mkfifo(path.c_str(), 0600) == -1)
        ADD_FAILURE() << "mkfifo " << path << ": " << strerror(errno);
    return path;
}

std::vector<std::string> Stage::env(const std::vector<std::string> &more) const
{
    // environWith() applies entries in order, so a TMPDIR in more replaces this one.
    std::vector<std::string> all = {"TMPDIR=" + tmp.path};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

bool have(const char *tool)
{
    // The name becomes part of a shell command line, so it has to be a plain command name. The
    // shell is needed because "command" is one of its builtins.
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

std::string slurp(const std::string &path, bool mayBeMissing)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.good() && !mayBeMissing)
        ADD_FAILURE() << "cannot read " << path;
    std::ostringstream all;
    // Inserting an empty buffer sets failbit on all, but str() still gives "", so an empty file is
    // read as empty and not as an error.
    all << in.rdbuf();
    return all.str();
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // A xorshift generator whose state is spread from the seed; unsigned arithmetic wraps as it
    // needs. The + 1 gives seed 0 the state 1, as a state of 0 would never change. The state
    // doesn't depend on n, so for one seed a short pattern is a prefix of a longer one.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Goes on after a partial write from where it ended. Errors other than EINTR end it without a word
// to the caller: with SIGPIPE ignored, a reader that has gone is met here as EPIPE.
static void writeFully(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

std::string writeFile(const TempDir &dir, const std::string &name,
                      const std::string &data)
{
    std::string path = dir.file(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1) {
        ADD_FAILURE() << "create " << path << ": " << strerror(errno);
        return path;
    }
    writeFully(fd, data);
    close(fd);
    return path;
}

int openRead(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return fd;
}

int openInput(const TempDir &dir, const char *path, size_t size)
{
    // Only the made file's opening is checked; a given path that can't be opened gives a plain -1,
    // for the caller to look at. The file is named "in", so a second call with the same dir
    // overwrites the first one's data.
    return path ? ::open(path, O_RDONLY | O_CLOEXEC)
                : openRead(writeFile(dir, "in", pattern(size)));
}

pid_t spawn(char *const argv[], char *const envp[], const int fds[3])
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies on 0, 1 and 2 don't carry the close-on-exec flag, so they outlive exec while the
    // originals, opened with it, are closed.
    for (int i = 0; i < 3; i++)
        if (fds[i] >= 0)
            posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t dfl;
    // An ignored signal stays ignored across exec, so without this set the child would inherit the
    // SIGPIPE setting of the test process. The set takes effect only with POSIX_SPAWN_SETSIGDEF
    // among the flags.
    sigemptyset(&dfl);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&dfl, sig);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp() returns the error number itself instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << strerror(rc);
        return -1;
    }
    return pid;
}

// Looks every 2 ms without blocking, and goes on looking after the kill, so that the child is
// collected and no zombie stays. If *timedOut is already true on entry no signal is sent here: the
// caller must have killed pid itself, as runVell does. The first look comes before the deadline
// check, so a child that has ended is collected normally even with timeoutMs 0.
int reap(pid_t pid, int timeoutMs, bool *timedOut)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (w == -1 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << strerror(errno);
            return -1;
        }
        if (msLeft(deadline) == 0 && !*timedOut) {
            *timedOut = true;
            kill(pid, SIGKILL);
        }
        usleep(2000);
    }
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

CommandRun runCommand(const TempDir &tmp, const std::vector<std::string> &args, int in,
                      int timeoutMs, const std::vector<std::string> &prefix)
{
    CommandRun r;
    auto start = std::chrono::steady_clock::now();
    // runVell takes over in and closes it. The time measured covers the start, the draining of the
    // output and the reaping.
    r.run = runVell(args, in, {"TMPDIR=" + tmp.path, "ASAN_OPTIONS=detect_leaks=0"},
                    timeoutMs, prefix);
    r.ms = msSince(start);
    return r;
}

long msSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// The pointers lead into the strings of store, so store must outlive them and must not be changed
// while they are in use. An empty string gives a pointer to its terminating null, not a null
// pointer.
std::vector<char *> pointers(std::vector<std::string> &store)
{
    std::vector<char *> p;
    for (auto &s : store)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

std::vector<std::string> environWith(const std::vector<std::string> &env)
{
    std::vector<std::string> store;
    for (char **e = environ; *e; e++)
        store.push_back(*e);
    for (auto &e : env) {
        // The key keeps its '=', so "PATH=" doesn't match "PATHEXT=...". Each entry must hold a
        // '=': without one, npos + 1 wraps to 0, and the empty key would match and erase the whole
        // store.
        std::string key = e.substr(0, e.find('=') + 1);
        for (auto it = store.begin(); it != store.end();)
            it = it->compare(0, key.size(), key) == 0 ? store.erase(it) : it + 1;
        // Added after the erasing, so of two entries with the same name in env the later one
        // stays.
        store.push_back(e);
    }
    return store;
}

Child::Child(const std::vector<std::string> &args, const std::vector<std::string> &env,
             int in, int out)
{
    // With in given, p[1] stays -1 and so does input; with -1, pipe2() fills both ends, and vell
    // reads from the first.
    int p[2] = {in, -1}, e[2];
    if (in == -1) {
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    }
    EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
    std::vector<std::string> argStore = wrapperPrefix();
    argStore.push_back(VELL_PATH);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore = environWith(env);
    std::vector<char *> argv = pointers(argStore), envp = pointers(envStore);
    const int fds[3] = {p[0], out, e[1]};
    pid = spawn(argv.data(), envp.data(), fds);
    // This copy closed, a write to input meets EPIPE once vell is gone. Closing e[1] likewise lets
    // awaitErr() see end of file when the last writer has ended.
    close(p[0]);
    close(e[1]);
    input = p[1];
    err = e[0];
}

Child::~Child()
{
    // A caller that closes input to end vell's standard input must set it to -1, or the same
    // number is closed again here.
    if (input >= 0)
        close(input);
    close(err);
}

bool Child::awaitErr(const std::string &text)
{
    // At most 500 passes of up to 20 ms each, so about 10 s of silence. errText is kept between
    // calls: text that came with an earlier call is found at once, without another read.
    for (int i = 0; i < 500 && errText.find(text) == std::string::npos; i++) {
        struct pollfd pfd = {err, POLLIN, 0};
        char buf[4096];
        if (poll(&pfd, 1, 20) == 1) {
            ssize_t n = ::read(err, buf, sizeof buf);
            if (n <= 0)
                return false;
            errText.append(buf, static_cast<size_t>(n));
        }
    }
    return errText.find(text) != std::string::npos;
}

// Reads outFd and errFd into run's out and err until both end, or the
// deadline passes (false); closes both.
static bool capture(int outFd, int errFd, Clock::time_point deadline, Run *run)
{
    // Both pipes are polled together: were they read one after the other, a child that filled the
    // second would block while the first waited for its end.
    struct pollfd pfd[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *sink[2] = {&run->out, &run->err};
    int open = 2;
    bool inTime = true;
    while (open > 0 && inTime) {
        int left = msLeft(deadline);
        // poll() gives 0 only when the time ran out.
        inTime = left > 0 && poll(pfd, 2, left) != 0;
        for (int i = 0; inTime && i < 2; i++) {
            // Any event leads to a read, not just POLLIN, because a pipe whose writers are gone
            // may show POLLHUP alone, and it is the read that tells its end.
            if (pfd[i].fd < 0 || pfd[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(pfd[i].fd, buf, sizeof buf);
            if (n > 0) {
                sink[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(pfd[i].fd);
                // poll() passes over negative descriptors, so the ended pipe no longer wakes the
                // loop, and the closing loop below skips it.
                pfd[i].fd = -1;
                open--;
            }
        }
    }
    for (auto &p : pfd)
        if (p.fd >= 0)
            close(p.fd);
    return inTime;
}

Run runVell(const std::vector<std::string> &args, int stdinFd,
            const std::vector<std::string> &env, int timeoutMs,
            const std::vector<std::string> &prefix)
{
    Run run;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) == -1 || pipe2(errPipe, O_CLOEXEC) == -1) {
        ADD_FAILURE() << "pipe2: " << strerror(errno);
        return run;
    }

    // The outermost command comes first: wrapper "strace -f" and prefix {"env"} make "strace -f
    // env", then vell and its args.
    std::vector<std::string> argStore = wrapperPrefix();
    argStore.insert(argStore.end(), prefix.begin(), prefix.end());
    argStore.push_back(VELL_PATH);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore = environWith(env);
    std::vector<char *> argv = pointers(argStore), envp = pointers(envStore);

    const int fds[3] = {stdinFd, outPipe[1], errPipe[1]};
    pid_t pid = spawn(argv.data(), envp.data(), fds);
    // The parent's write ends must go before capture(), or end of file would never come and each
    // run would last until its deadline.
    close(stdinFd);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid == -1) {
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }

    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // End of file needs all holders of the write ends gone, including processes that inherited
    // them from vell. Setting timedOut tells reap() that the kill has been sent.
    if (!capture(outPipe[0], errPipe[0], deadline, &run)) {
        run.timedOut = true;
        kill(pid, SIGKILL);
    }

    // The pipes are closed once vell has ended (or been killed); reap it,
    // still within a bound.
    run.status = reap(pid, msLeft(deadline), &run.timedOut);
    // Where the wrapper denies kcmp, a count of the consumer's openings
    // that met two descriptors (a consumer that duplicates its opening as
    // it starts, as dd does) says that it could not be made, which is
    // true, and is told here; whether a count met two depends on when it
    // was made.
    static const std::string uncounted =
        "vell: the consumer's openings of the FIFO can't be counted (Operation not "
        "permitted): a process that opens it twice at once is not detected\n";
    bool denied = false;
    for (const std::string &w : wrapperPrefix())
        denied = denied || w.find("inject=kcmp") != std::string::npos;
    // Without the wrapper's denial the message stays in err, where a test can see it; only its
    // first occurrence is taken out.
    size_t at = denied ? run.err.find(uncounted) : std::string::npos;
    if (at != std::string::npos) {
        run.err.erase(at, uncounted.size());
        run.uncounted = true;
        std::cerr << "(kcmp denied: this run's count of the consumer's openings met two "
                     "descriptors, and said it could not be made)\n";
    }
    return run;
}

FifoReader::FifoReader(std::string path, std::function<void(FifoReader &)> body)
    : path_(std::move(path))
{
    // Started in the constructor's body, when the flags and path_ that the thread uses are already
    // initialized. The body is copied into the thread, and done_ is set after it returns, so that
    // finish() can tell when join() won't wait.
    thread_ = std::thread([this, body] {
        body(*this);
        done_ = true;
    });
}

FifoReader::~FifoReader()
{
    finish();
}

void FifoReader::finish()
{
    if (!thread_.joinable())
        return;
    // Set before the loop, so that a body released from one open() gets -1 from its next instead
    // of blocking again.
    stop_ = true;
    // A body blocked in open() waits for a writer that may never come:
    // become that writer for a moment.  Give up after a bound.
    for (int i = 0; i < 1000 && !done_; i++) {
        // O_NONBLOCK keeps this from waiting in turn: without a reader the opening fails with
        // ENXIO and is tried again after 10 ms, for about 10 s in all.
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        pause(10);
    }
    // join() would wait without bound here, and destroying a thread still joinable ends the
    // process anyway.
    if (!done_) {
        ADD_FAILURE() << "reader of " << path_ << " did not finish";
        abort();
    }
    thread_.join();
}

int FifoReader::open()
{
    if (stop_)
        return -1;
    // Once finish() has begun, an open may have been released by its own
    // short-lived writer; reading then meets end of file at once.
    return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
}

std::string FifoReader::read(int fd, size_t limit)
{
    std::string got;
    char buf[65536];
    while (got.size() < limit) {
        // Never asks for more than is still wanted, so bytes past limit stay in the pipe for a
        // later read or opening. A limit of 0 reads nothing; an error ends the loop as end of file
        // does.
        size_t want = std::min(sizeof buf, limit - got.size());
        ssize_t n = ::read(fd, buf, want);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

void FifoReader::pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::function<void(FifoReader &)> openings(std::vector<size_t> takes, int pauseMs,
                                           int holdMs, std::function<void()> whileOpen)
{
    // All arguments are captured by value, because the function runs later, in the reader's
    // thread.
    return [takes, pauseMs, holdMs, whileOpen](FifoReader &r) {
        for (size_t i = 0; i < takes.size(); i++) {
            if (i > 0 && pauseMs > 0)
                FifoReader::pause(pauseMs);
            int fd = r.open();
            if (fd < 0)
                return;
            // One part per opening, so an opening that met end of file at once leaves an empty
            // string. If open() fails the body returns early, and parts is shorter than takes.
            r.parts.push_back(r.read(fd, takes[i]));
            if (i == 0 && whileOpen)
                whileOpen();
            if (holdMs > 0)
                FifoReader::pause(holdMs);
            close(fd);
        }
    };
}

std::function<void(FifoReader &)> probeThenRead(size_t limit, int pauseMs,
                                                std::function<void()> whileOpen)
{
    return openings({limit, All}, pauseMs, 0, std::move(whileOpen));
}

std::function<void(FifoReader &)> readOnce()
{
    return openings({All});
}

std::function<void(FifoReader &)> readThenClose(size_t n, int holdMs)
{
    return openings({n}, 0, holdMs);
}

std::function<void(FifoReader &)> partThenRest(size_t n)
{
    return [n](FifoReader &r) {
        int fd = r.open();
        if (fd < 0)
            return;
        // Both parts come from a single opening, so the writer sees no close between them.
        r.parts.push_back(r.read(fd, n));
        r.parts.push_back(r.readAll(fd));
        close(fd);
    };
}

SlowWriter::SlowWriter(std::string data, std::vector<size_t> pieces, int pauseUs)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        ADD_FAILURE() << "pipe2: " << strerror(errno);
        // readFd_ stays -1 and no thread runs; the destructor and join() cope with both.
        return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    thread_ = std::thread([this, data = std::move(data), pieces, pauseUs] {
        size_t off = 0;
        for (size_t i = 0; off < data.size(); i++) {
            // Sizes {3, 5} cut 10 bytes into 3, 5 and 2. pieces needs at least one entry for the
            // modulo, and one above 0 for off to advance.
            size_t n = std::min(pieces[i % pieces.size()], data.size() - off);
            writeFully(writeFd_, data.substr(off, n));
            off += n;
            if (pauseUs > 0)
                usleep(static_cast<useconds_t>(pauseUs));
        }
        close(writeFd_);
    });
}

SlowWriter::~SlowWriter()
{
    // Closed before the join: if nobody took the read end, a thread blocked on a full pipe then
    // gets EPIPE and can end. If it was taken, its owner must drain or close it for join() to
    // return.
    if (readFd_ >= 0)
        close(readFd_);
    join();
}

int SlowWriter::takeReadEnd()
{
    int fd = readFd_;
    readFd_ = -1;
    return fd;
}

void SlowWriter::join()
{
    if (thread_.joinable())
        thread_.join();
}

unsigned long testSeed(const char *what)
{
    const char *env = getenv("VELL_TEST_SEED");
    // Base 0 takes decimal, 0x and octal forms: "0x10" is 16 and "010" is 8. The decimal number
    // printed below reads back as the same seed.
    unsigned long seed = env && *env ? strtoul(env, nullptr, 0)
                                     : static_cast<unsigned long>(std::random_device{}());
    fprintf(stderr, "%s: seed %lu (set VELL_TEST_SEED=%lu to replay)\n", what, seed,
            seed);
    return seed;
}

std::string digest(const std::string &data)
{
    unsigned long long hash = 1469598103934665603ull;
    // unsigned char matters: a signed byte of 0x80 or more would be sign-extended and change the
    // high bits of hash too.
    for (unsigned char c : data)
        hash = (hash ^ c) * 1099511628211ull;
    char buf[64];
    snprintf(buf, sizeof buf, "%zu %016llx\n", data.size(), hash);
    return buf;
}

Process::Process(const std::vector<std::string> &args,
                 const std::vector<std::string> &env, int in)
{
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::vector<std::string> argStore = args;
    std::vector<std::string> envStore = environWith(env);
    std::vector<char *> argv = pointers(argStore), envp = pointers(envStore);
    // Standard error stays that of the test. args names the program itself, and no wrapper is put
    // before it.
    const int fds[3] = {in, p[1], -1};
    pid = spawn(argv.data(), envp.data(), fds);
    close(p[1]);
    if (in >= 0)
        close(in);
    out = p[0];
}

Process::~Process()
{
    // Neither step runs again after finish(), nor the first one if the start failed, since pid or
    // out is then -1.
    if (pid > 0)
        finish(1000);
    if (out >= 0)
        close(out);
}

int Process::finish(int timeoutMs)
{
    Run run;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // capture() wants two descriptors; /dev/null is at its end with the first read, so only out
    // keeps the loop going.
    int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!capture(out, none, deadline, &run)) {
        timedOut = true;
        kill(pid, SIGKILL);
    }
    // capture() has closed it. To be called once per process, as out and pid are given up here.
    out = -1;
    output += run.out;
    // Leaves a second beyond the deadline for a process that has closed its output but not yet
    // ended.
    int status = reap(pid, msLeft(deadline) + 1000, &timedOut);
    pid = -1;
    return status;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // A last line without a newline counts, and a final newline adds no empty line: "a\n\nb" and
    // "a\n\nb\n" both give "a", "", "b". Empty text gives none.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

} // namespace vt

#include "consumer.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"

// What vell and the keeper tell each other, one message at a time on a
// socket that keeps their boundaries.
enum MessageKind : int32_t {
    // To the keeper.
    StartIt =
        1,  // start the consumer on the entry of the private directory named by the text
    KeepIt, // hold the descriptor that comes with it, as copy value
    DropCopy, // close copy value
    EndIt,    // end the consumer: signal value (0: none), then SIGKILL after the grace
    AllDone,  // vell ends: let go of everything and end
    // To vell.
    MadeDir,      // the private directory, whose path is the text
    CouldNotMake, // it could not be made: errno value
    Started,      // the consumer runs: its pid is value
    CouldNotRun,  // it could not be run: errno value
    Ended,        // it has ended: its status is value
    HoldsNothing, // the keeper holds nothing of the run any more
};

struct Message {
    int32_t kind;
    int32_t value;
    char text[PATH_MAX];
};

static constexpr size_t HeadSize = offsetof(Message, text);

// The keeper's name in the process table: not vell's, so that killall
// vell, or pkill vell, ends vell alone, and the keeper ends the consumer.
static constexpr const char *KeeperName = "fifo-keeper";

// A consumer's time to end after its signal, before SIGKILL.
static constexpr int64_t GraceUs = 3000000;

// Sends a message, with a descriptor when fd is not -1.  Returns 0, or -1
// with errno set.
static int sendMessage(int sock, int32_t kind, int32_t value, const char *text, int fd)
{
    Message m;
    size_t len = HeadSize;

    memset(&m, 0, sizeof m);
    m.kind = kind;
    m.value = value;
    if (text != nullptr) {
        (void)snprintf(m.text, sizeof m.text, "%s", text);
        len += strlen(m.text) + 1;
    }
    struct iovec iov = {&m, len};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    memset(&control, 0, sizeof control);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd != -1) {
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    while ((n = sendmsg(sock, &msg, MSG_NOSIGNAL)) == -1 && errno == EINTR)
        continue;
    return n == static_cast<ssize_t>(len) ? 0 : -1;
}

// Receives a message without waiting, and the descriptor that came with
// it into *fd (-1 for none).  Returns 1, 0 when none is there, -1 at the
// other side's end (errno 0) or on failure.
static int receiveMessage(int sock, Message *m, int *fd)
{
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    struct iovec iov = {m, sizeof *m};
    struct msghdr msg;

    memset(&msg, 0, sizeof msg);
    memset(m, 0, sizeof *m);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    *fd = -1;
    ssize_t n;
    while ((n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) == -1 &&
           errno == EINTR)
        continue;
    if (n == -1)
        return errno == EAGAIN ? 0 : -1;
    if (n == 0) {
        errno = 0;
        return -1;
    }
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(fd, CMSG_DATA(c), sizeof *fd);
    return static_cast<size_t>(n) >= HeadSize ? 1 : 0;
}

// ---- The keeper.  It runs in a process of its own from startKeeper on,
// with nothing of vell's but what it was forked with, and ends by _exit.

// The keeper's own state.
struct Keeper {
    int sock;
    int count;            // the command's operands
    char *const *command; // the command, as vell was given it
    char dir[PATH_MAX];
    pid_t consumer; // 0 when there is none
    int64_t killAt; // when SIGKILL goes to a consumer given its signal, or -1
    int killTree;   // the consumer's processes go with it
    int done;       // vell has ended the run: the keeper waits for vell to go
    int copies[8];  // write ends held, by opening number modulo 8
};

// arg with every {} replaced by fifo, in memory of its own, or null.
static char *substitute(const char *arg, const char *fifo)
{
    size_t flen = strlen(fifo), n = 0;

    for (const char *p = arg; (p = strstr(p, "{}")) != nullptr; p += 2)
        n++;
    char *out = static_cast<char *>(malloc(strlen(arg) + n * flen + 1));
    char *o = out;
    for (const char *p = arg; out != nullptr && *p != '\0';) {
        if (p[0] == '{' && p[1] == '}') {
            memcpy(o, fifo, flen);
            o += flen;
            p += 2;
        } else {
            *o++ = *p++;
        }
    }
    if (out != nullptr)
        *o = '\0';
    return out;
}

// In the consumer: tells the keeper why the command could not be run.
static void reportNotRun(int report, int err)
{
    if (write(report, &err, sizeof err) == -1)
        _exit(126);
}

// The consumer: standard input /dev/null, the signals as vell was given
// them, an empty mask, SIGKILL when the keeper dies; then the command.
[[noreturn]] static void runConsumer(char **argv, pid_t keeper, int report)
{
    int fd = open("/dev/null", O_RDONLY);

    restoreChildSignals();
    if (fd == -1 || dup2(fd, STDIN_FILENO) == -1 || dieWithParent(keeper) == -1) {
        reportNotRun(report, errno);
        _exit(126);
    }
    if (fd != STDIN_FILENO)
        (void)close(fd);
    (void)execvp(argv[0], argv);
    int err = errno;
    reportNotRun(report, err);
    _exit(err == ENOENT ? 127 : 126);
}

// Starts the consumer; tells vell its pid, or why it could not be run.
static void start(Keeper *k, const char *entry)
{
    char fifo[PATH_MAX + 8];
    const int count = k->count;
    char **argv = static_cast<char **>(calloc(count + 1, sizeof *argv));
    int report[2] = {-1, -1};
    // The options give a command of one word at least; without one there
    // is nothing to run.
    int err = argv == nullptr ? ENOMEM : count < 1 ? EINVAL : 0;

    // Only an entry of the private directory: a name, never a path.
    const char *name = strcmp(entry, "input") == 0 ? "input" : "fifo";
    if (strcmp(entry, name) != 0)
        err = EINVAL;
    (void)snprintf(fifo, sizeof fifo, "%s/%s", k->dir, name);
    for (int i = 0; err == 0 && i < count; i++)
        if ((argv[i] = i == 0 ? strdup(k->command[0])
                              : substitute(k->command[i], fifo)) == nullptr)
            err = ENOMEM;
    if (err == 0 && pipe2(report, O_CLOEXEC) == -1)
        err = errno;
    // The keeper's pid from before the fork: a keeper that dies before the
    // consumer asks for its death signal is then told from its new parent.
    pid_t self = getpid();
    pid_t pid = err == 0 ? fork() : -1;
    if (pid == 0)
        runConsumer(argv, self, report[1]);
    if (err == 0 && pid == -1)
        err = errno;
    if (report[1] != -1)
        (void)close(report[1]);
    ssize_t n = 0;
    int childErr = 0;
    while (pid > 0 && (n = read(report[0], &childErr, sizeof childErr)) == -1 &&
           errno == EINTR)
        continue;
    if (pid > 0 && n == -1) {
        // Whether it runs cannot be known: it must not run unseen.
        err = errno;
        (void)kill(pid, SIGKILL);
    } else if (pid > 0 && n == static_cast<ssize_t>(sizeof childErr)) {
        err = childErr;
    }
    if (report[0] != -1)
        (void)close(report[0]);
    if (err != 0 && pid > 0)
        (void)waitpid(pid, nullptr, 0);
    for (int i = 0; argv != nullptr && i < count; i++)
        free(argv[i]);
    free(argv);
    if (err == 0)
        k->consumer = pid;
    (void)sendMessage(k->sock, err == 0 ? Started : CouldNotRun, err == 0 ? pid : err,
                      nullptr, -1);
    if (err == 0) {
        // The consumer has vell's standard output and error; the keeper
        // holds them no longer, so that nothing waits for it there.
        int null = open("/dev/null", O_WRONLY);
        if (null != -1) {
            (void)dup2(null, STDOUT_FILENO);
            (void)dup2(null, STDERR_FILENO);
            (void)close(null);
        }
    }
}

// Reaps what has ended below the keeper; tells vell the consumer's status.
static void reap(Keeper *k)
{
    int ws;
    pid_t pid;

    while ((pid = waitpid(-1, &ws, WNOHANG)) > 0) {
        if (pid != k->consumer)
            continue; // an orphan of the consumer's
        k->consumer = 0;
        // What the consumer started goes with it, where it was ended.
        if (k->killTree)
            (void)signalDescendants(getpid(), SIGKILL);
        int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        (void)sendMessage(k->sock, Ended, status, nullptr, -1);
    }
}

// vell has died: the consumer and what it started are killed while the
// write ends are still held, then the private directory goes.
[[noreturn]] static void afterVell(Keeper *k)
{
    if (k->consumer > 0) {
        (void)kill(k->consumer, SIGKILL);
        (void)signalDescendants(getpid(), SIGKILL);
        while (waitpid(k->consumer, nullptr, 0) == -1 && errno == EINTR)
            continue;
    }
    static const char *const names[] = {"fifo", "next", "input"};
    for (const char *name : names) {
        char path[PATH_MAX + 8];
        (void)snprintf(path, sizeof path, "%s/%s", k->dir, name);
        (void)unlink(path);
    }
    (void)rmdir(k->dir);
    _exit(0);
}

// Takes in one of vell's messages.
static void takeMessage(Keeper *k, const Message *m, int fd)
{
    int slot = m->value & 7;

    switch (m->kind) {
    case StartIt:
        start(k, m->text);
        break;
    case KeepIt:
        if (k->copies[slot] != -1)
            (void)close(k->copies[slot]);
        k->copies[slot] = fd;
        fd = -1;
        break;
    case DropCopy:
        if (k->copies[slot] != -1)
            (void)close(k->copies[slot]);
        k->copies[slot] = -1;
        break;
    case EndIt:
        if (k->consumer > 0 && m->value != 0)
            (void)kill(k->consumer, m->value);
        k->killAt = nowUs() + GraceUs;
        k->killTree = 1;
        break;
    case AllDone:
        // The copies go, and vell is told so; the keeper then waits for
        // vell to end, so that the last close of the watch, which may wait
        // for the kernel, is its own and not vell's.
        for (int &c : k->copies) {
            if (c != -1)
                (void)close(c);
            c = -1;
        }
        k->done = 1;
        (void)sendMessage(k->sock, HoldsNothing, 0, nullptr, -1);
        break;
    default:
        break;
    }
    if (fd != -1)
        (void)close(fd);
}

[[noreturn]] static void keeperMain(int sock, const int *keep, int nkeep, int count,
                                    char *const command[])
{
    Keeper k;
    sigset_t normal;

    memset(&k, 0, sizeof k);
    k.sock = sock;
    k.count = count;
    k.command = command;
    k.killAt = -1;
    for (int &c : k.copies)
        c = -1;
    // Only SIGKILL may end the keeper before vell: it must outlive vell.
    // A name of its own, so that a signal sent to every vell by name does
    // not reach it too.
    ignoreEndSignals();
    (void)nameProcess(KeeperName);
    if (catchChildEnds(&normal) == -1)
        _exit(125);
    // What the consumer starts is the keeper's to end and reap; where the
    // system will not have it so, vell says so (where it has no such
    // thing at all, its manual does).
    int orphans = becomeSubreaper() == -1 && errno != ENOSYS ? errno : 0;
    // Nothing of vell's but the socket, the standard descriptors (input
    // /dev/null, so that vell's input ends when vell does) and what it was
    // given to keep.
    int null = open("/dev/null", O_RDONLY);
    if (null == -1 || dup2(null, STDIN_FILENO) == -1)
        _exit(125);
    int kept[8] = {sock};
    int nkept = 1;
    for (int i = 0; i < nkeep && nkept < 8; i++)
        kept[nkept++] = keep[i];
    closeAllBut(kept, nkept);
    char tmpl[PATH_MAX];
    int n = snprintf(tmpl, sizeof tmpl, "%s/vell-XXXXXX", tmpDir());
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmpl) {
        (void)sendMessage(sock, CouldNotMake, ENAMETOOLONG, nullptr, -1);
        _exit(125);
    }
    // An absolute path, whatever TMPDIR is: a consumer that changes its
    // directory before it opens the FIFO still finds it.
    int made = mkdtemp(tmpl) != nullptr;
    if (!made || realpath(tmpl, k.dir) == nullptr) {
        int err = errno;
        if (made)
            (void)rmdir(tmpl);
        (void)sendMessage(sock, CouldNotMake, err, nullptr, -1);
        _exit(125);
    }
    if (sendMessage(sock, MadeDir, orphans, k.dir, -1) == -1)
        afterVell(&k);
    for (;;) {
        struct pollfd pfd = {sock, POLLIN, 0};
        int64_t left = k.killAt < 0 ? -1 : k.killAt - nowUs();
        struct timespec ts = {static_cast<time_t>(left < 0 ? 0 : left / 1000000),
                              static_cast<long>(left < 0 ? 0 : left % 1000000) * 1000};
        int r = ppoll(&pfd, 1, k.killAt < 0 ? nullptr : &ts, &normal);
        reap(&k);
        if (k.killAt >= 0 && k.consumer > 0 && nowUs() >= k.killAt) {
            (void)kill(k.consumer, SIGKILL);
            k.killAt = -1;
        }
        if (r <= 0)
            continue;
        Message m;
        int fd, got;
        while ((got = receiveMessage(sock, &m, &fd)) == 1)
            takeMessage(&k, &m, fd);
        if (got == -1 && k.done)
            _exit(0);
        if (got == -1)
            afterVell(&k);
    }
}

// ---- vell's side.

// Takes in the keeper's news, waiting until deadline (-1: without end,
// 0: not at all) for the first.  Returns the message's kind, 0 when none
// came, or -1 when the keeper has gone.
static int takeNews(KeeperLink *k, int64_t deadline, Message *m)
{
    struct pollfd pfd = {k->sock, POLLIN, 0};

    for (;;) {
        int fd, got = receiveMessage(k->sock, m, &fd);
        if (fd != -1)
            (void)close(fd);
        if (got == 1) {
            if (m->kind == Ended) {
                k->consumerDone = 1;
                k->status = m->value;
            }
            return m->kind;
        }
        if (got == -1)
            return -1;
        if (deadline == 0)
            return 0;
        int r = awaitReady(&pfd, 1, deadline);
        if (r == 0)
            return 0;
        if (r == -1)
            return -1;
    }
}

// The keeper has gone: the consumer, its child, has been killed with it;
// what the consumer started was given to vell, which ends it while it
// still holds the write ends, so that nothing of the consumer's sees the
// end of a cut stream.
[[noreturn]] static void keeperLost(KeeperLink *k)
{
    (void)signalDescendants(getpid(), SIGKILL);
    k->consumerDone = 1;
    k->status = 125;
    fatal(0, "The consumer's keeper ended before the consumer");
}

// A child of vell's has ended: the keeper, or an orphan of the consumer's
// given to vell because the keeper had gone.  Reaped here, with the run's
// signals held: only the wait that ended lets them in.
static void childEnded(void *arg)
{
    KeeperLink *k = static_cast<KeeperLink *>(arg);
    int ws, lost = 0;
    pid_t pid;

    while ((pid = waitpid(-1, &ws, WNOHANG)) > 0)
        lost = lost || pid == k->pid;
    if (lost)
        k->pid = 0;
    if ((lost || k->pid == 0) && k->consumer > 0 && !k->consumerDone)
        keeperLost(k);
}

void startKeeper(KeeperLink *k, const int *keep, int nkeep, int count,
                 char *const operands[])
{
    int sv[2];

    k->count = count;
    k->command = operands;
    // Should the keeper die, what the consumer started is given to vell,
    // and its end tells vell at once.
    if (becomeSubreaper() == -1 && errno != ENOSYS)
        say("what the consumer starts can't be ended should its keeper die (prctl: %s)",
            strerror(errno));
    watchChildEnds(childEnded, k);
    pid_t pid =
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == -1 ? -1 : fork();
    if (pid == 0) {
        (void)close(sv[0]);
        keeperMain(sv[1], keep, nkeep, count, operands);
    }
    if (pid == -1)
        fatal(1, "Can't start the consumer's keeper");
    (void)close(sv[1]);
    k->sock = sv[0];
    k->pid = pid;
}

const char *keeperDir(KeeperLink *k)
{
    Message m;
    int kind = takeNews(k, -1, &m);

    if (kind == MadeDir) {
        if (m.value != 0)
            say("what the consumer starts can't be ended and reaped once it ends (prctl: "
                "%s)",
                strerror(m.value));
        (void)snprintf(k->dir, sizeof k->dir, "%s", m.text);
        if (setTempPath(TempDir, k->dir) == 0)
            noteTemp(TempDir, 1);
        return k->dir;
    }
    errno = kind == CouldNotMake ? m.value : EIO;
    fatal(1, "Can't make a private directory in %s", tmpDir());
}

void startConsumer(KeeperLink *k, const char *entry)
{
    Message m;

    if (sendMessage(k->sock, StartIt, 0, entry, -1) == -1)
        keeperLost(k);
    int kind;
    while ((kind = takeNews(k, -1, &m)) != Started && kind != CouldNotRun)
        if (kind == -1)
            keeperLost(k);
    if (kind == Started) {
        k->consumer = m.value;
        return;
    }
    errno = m.value;
    k->consumerDone = 1;
    printErrorf(1, "Can't run consumer %s", k->command[0]);
    errno = m.value;
    if (!trailShown())
        say("can't run %s: %s", k->command[0], strerror(m.value));
    errorExit(m.value == ENOENT ? 127 : 126);
}

int consumerEnded(KeeperLink *k)
{
    Message m;

    while (!k->consumerDone && k->consumer > 0) {
        int kind = takeNews(k, 0, &m);
        if (kind == 0)
            break;
        if (kind == -1)
            keeperLost(k);
    }
    return k->consumerDone;
}

void keepCopy(KeeperLink *k, int which, int fd)
{
    if (k->sock != -1 && sendMessage(k->sock, KeepIt, which, nullptr, fd) == -1)
        keeperLost(k);
}

void dropCopy(KeeperLink *k, int which)
{
    if (k->sock != -1 && sendMessage(k->sock, DropCopy, which, nullptr, -1) == -1)
        keeperLost(k);
}

int awaitConsumer(KeeperLink *k)
{
    Message m;

    while (!k->consumerDone && k->consumer > 0)
        if (takeNews(k, -1, &m) == -1)
            keeperLost(k);
    return k->status;
}

int endConsumer(KeeperLink *k, int sig, int fromTerminal)
{
    Message m;

    if (k->consumer <= 0 || k->sock == -1)
        return -1;
    if (consumerEnded(k))
        return 0;
    // The terminal sent a signal of its to the whole group: the consumer
    // has it already.
    if (sendMessage(k->sock, EndIt, fromTerminal ? 0 : sig, nullptr, -1) == -1) {
        k->consumerDone = 1;
        return 1;
    }
    // The keeper kills it after the grace; a moment more for that to be told.
    int64_t deadline = nowUs() + GraceUs + 2000000;
    while (!k->consumerDone) {
        int kind = takeNews(k, deadline, &m);
        if (kind == 0 || kind == -1)
            break;
    }
    k->consumerDone = 1;
    return 1;
}

void keeperDone(KeeperLink *k)
{
    Message m;

    // Nothing of the run stays open in the keeper once vell has ended: it
    // says when it has let go of the FIFOs.
    if (k->sock == -1 || sendMessage(k->sock, AllDone, 0, nullptr, -1) == -1)
        return;
    int64_t deadline = nowUs() + 2000000;
    int kind;
    while ((kind = takeNews(k, deadline, &m)) > 0 && kind != HoldsNothing)
        continue;
}

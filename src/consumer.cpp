#include "consumer.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "actions.hpp"
#include "diagnostics.hpp"
#include "signals.hpp"
#include "system.hpp"

static int Started = 0;   // a consumer has been started
static int StreamFd = -1; // holdStream's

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

// At the exit of a run that failed: a consumer still running is
// terminated before the process lets go of the FIFO, so that it never
// takes a cut stream for a whole one.
static void endAtExit()
{
    if (reapConsumer(WNOHANG))
        return;
    endConsumerNow(SIGTERM, 1);
    printErrorf(0, "Consumer terminated: %s", firstError());
}

// In the child: tells vell why the command could not be run.
static void tell(int report, int err)
{
    if (write(report, &err, sizeof err) == -1)
        _exit(126);
}

// The child: standard input /dev/null, the signals vell handles or
// ignores for itself back at their defaults (what vell was started
// ignoring stays ignored, as env(1) leaves it), an empty mask, SIGKILL
// when vell dies; then the command.  Why it could not be run goes back to
// vell over report, as an errno.
[[noreturn]] static void runChild(char **argv, pid_t parent, int report)
{
    sigset_t none;
    int fd = open("/dev/null", O_RDONLY);

    restoreSignals();
    sigemptyset(&none);
    if (fd == -1 || dup2(fd, STDIN_FILENO) == -1 ||
        sigprocmask(SIG_SETMASK, &none, nullptr) == -1 || dieWithParent(parent) == -1) {
        tell(report, errno);
        _exit(126);
    }
    if (fd != STDIN_FILENO)
        (void)close(fd);
    (void)execvp(argv[0], argv);
    int err = errno;
    tell(report, err);
    _exit(err == ENOENT ? 127 : 126);
}

// Forks the child of argv; returns its errno when it could not be run,
// else 0, with ConsumerPid set.
static int spawnChild(char **argv)
{
    int report[2];
    sigset_t block, old;
    pid_t parent = getpid();

    if (pipe2(report, O_CLOEXEC) == -1)
        return errno;
    // The consumer's end is not told before its pid is known.
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &block, &old);
    pid_t pid = fork();
    if (pid == 0)
        runChild(argv, parent, report[1]);
    int err = pid == -1 ? errno : 0;
    if (pid > 0)
        setConsumer(pid);
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    (void)close(report[1]);
    ssize_t n;
    int childErr = 0;
    while ((n = read(report[0], &childErr, sizeof childErr)) == -1 && errno == EINTR)
        continue;
    (void)close(report[0]);
    if (err == 0 && n == static_cast<ssize_t>(sizeof childErr)) {
        (void)reapConsumer(0); // it has ended already
        err = childErr;
    }
    return err;
}

void startConsumer(int count, char *const operands[], const char *fifo)
{
    char **argv =
        static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof *argv));
    int rc = argv == nullptr || atexit(endAtExit) != 0 ? ENOMEM : 0;

    if (count < 1) // there is always a command: the form needs one
        rc = EINVAL;
    for (int i = 0; rc == 0 && i < count; i++)
        if ((argv[i] = i == 0 ? strdup(operands[0]) : substitute(operands[i], fifo)) ==
            nullptr)
            rc = ENOMEM;
    if (rc == 0)
        rc = spawnChild(argv);
    for (int i = 0; argv != nullptr && i < count; i++)
        free(argv[i]);
    free(argv);
    if (rc != 0) {
        errno = rc;
        printErrorf(1, "Can't run consumer %s", operands[0]);
        errorExit(rc == ENOENT ? 127 : 126);
    }
    Started = 1;
}

void holdStream(int fd)
{
    if (StreamFd != -1)
        (void)close(StreamFd);
    StreamFd = Started && fd != -1 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
}

int reapedStatus()
{
    (void)reapConsumer(0);
    return ConsumerStatus;
}

void endWithConsumer()
{
    holdStream(-1);
    exit(reapedStatus());
}

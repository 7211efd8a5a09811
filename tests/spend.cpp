// A wrapper for the tests: spends every fanotify group its user may have,
// then runs the command, which inherits them, so that the command's own
// fanotify_init(2) fails as it does for a user whose 128 groups are spent.
// Usage: vell_spend COMMAND [ARG...]
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 64;
    int spent = 0;
    while (spent < 100000 &&
           fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_NONBLOCK, O_RDONLY) != -1)
        spent++;
    if (errno != EMFILE) {
        fprintf(stderr, "spend: after %d groups: %s\n", spent, strerror(errno));
        return 65;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "spend: %s: %s\n", argv[1], strerror(errno));
    return 127;
}

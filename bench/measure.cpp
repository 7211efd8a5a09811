// Runs one command and writes its CPU time (user + system, seconds), peak
// RSS (KiB) and exit status to a result file.  A small static launcher, so
// that the peak RSS it reports is the command's own and not that of a large
// parent it was forked from.
// Usage: measure RESULT [-o OUTPUT] -- COMMAND [ARG...]
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: measure RESULT [-o OUTPUT] -- COMMAND [ARG...]\n");
        return 2;
    }
    const char *result = argv[1];
    int i = 2;
    int out = -1;
    if (strcmp(argv[i], "-o") == 0) {
        // Opening a FIFO waits for its reader, as a shell's redirection does.
        out = open(argv[i + 1], O_WRONLY);
        if (out == -1) {
            perror(argv[i + 1]);
            return 2;
        }
        i += 2;
    }
    if (strcmp(argv[i], "--") != 0) {
        fprintf(stderr, "measure: -- expected\n");
        return 2;
    }
    i++;
    pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        if (out != -1 && dup2(out, STDOUT_FILENO) == -1)
            _exit(127);
        execvp(argv[i], argv + i);
        _exit(127);
    }
    if (out != -1)
        close(out);
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) == -1) {
        perror("wait4");
        return 2;
    }
    FILE *f = fopen(result, "w");
    if (f == nullptr) {
        perror(result);
        return 2;
    }
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                 ru.ru_stime.tv_usec / 1e6;
    fprintf(f, "%.6f %ld %d\n", cpu, ru.ru_maxrss,
            WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    return fclose(f) == 0 ? 0 : 2;
}

// vell: feed standard input into a named pipe in whole blocks, optionally
// replaying everything to a reader that closes once and opens again, or
// run a consumer on a private FIFO and serve its every opening.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "actions.hpp"
#include "args.hpp"
#include "consumer.hpp"
#include "copy.hpp"
#include "diagnostics.hpp"
#include "fifo.hpp"
#include "private.hpp"
#include "replay.hpp"
#include "serve.hpp"
#include "signals.hpp"
#include "system.hpp"
#include "temps.hpp"

static int SigPipeP = 0;               // replay after the reader's first close
static int Verbose = 0;                // -v: the command form writes its counts
static int ReadGiven = 0;              // -r was given
static const char *BlockArg = nullptr; // the last -b accepted, as given
static int DashDash = 0;               // an explicit -- ended the options

// Takes the seconds of -t or -w, as getopt returned the option.
static void takeTime(int ch)
{
    int t;

    switch (ch) {
    case 't':
        if (!parseSeconds(optarg, &t)) {
            printErrorf(0,
                        "Timeout in seconds for pipe open must be between 1 and 3000, "
                        "was: %d",
                        t);
            usageExit();
        }
        Pwait = t;
        break;
    case 'w':
        if (!parseSeconds(optarg, &t)) {
            printErrorf(0,
                        "Wait in seconds for the second opening (-w) must be between 1 "
                        "and 30000, was: %s",
                        optarg);
            usageExit();
        }
        Wwait = t;
        break;
    default:
        // getopt has reported it; the run goes on without it.
        break;
    }
}

// Takes one option as getopt returned it.
static void takeOption(int ch, int *blockSize, int *readSize)
{
    switch (ch) {
    case 'f':
        SigPipeP = 1;
        break;
    case 'v':
        Verbose = 1;
        break;
    case 'b':
        if (!parseSize(optarg, blockSize)) {
            printErrorf(0,
                        "Outputblocksize: %d is invalid: must  be a positive multiple "
                        "of 512",
                        *blockSize);
            usageExit();
        }
        BlockArg = optarg;
        break;
    case 'r':
        if (!parseScaled(optarg, readSize)) {
            printErrorf(0, "Readsize: %s is invalid: must be a positive multiple of 512",
                        optarg);
            usageExit();
        }
        ReadGiven = 1;
        break;
    default:
        takeTime(ch);
        break;
    }
}

// Reads the options; returns the index of the first operand.
static int parseOptions(int argc, char *argv[], int *blockSize, int *readSize)
{
    int inside = 0; // the argument getopt is in the middle of, if any

    for (;;) {
        // getopt would take a long option apart into letters that set
        // options nobody meant.
        if (optind != inside && optind < argc && isLongOption(argv[optind])) {
            printErrorf(0, "Unknown option %s", argv[optind]);
            usageExit();
        }
        int at = optind;
        // '+': options end at the first operand, whatever POSIXLY_CORRECT says.
        int ch = getopt(argc, argv, "+b:t:fvw:r:");
        if (ch == -1) {
            DashDash = at < argc && optind == at + 1 && strcmp(argv[at], "--") == 0;
            return optind;
        }
        inside = optind == at ? at : 0;
        takeOption(ch, blockSize, readSize);
    }
}

// What the options mean together, once the form is known.
static void checkOptions(int command, int *blockSize, int *readSize)
{
    if (Wwait > 0 && !SigPipeP && !command) {
        printError(0, "Option -w needs -f");
        usageExit();
    }
    // The command form reads sizes with their suffixes, and fast unless
    // told otherwise.
    if (command && BlockArg != nullptr && !parseScaled(BlockArg, blockSize)) {
        printErrorf(0,
                    "Outputblocksize: %s is invalid: must  be a positive multiple of 512",
                    BlockArg);
        usageExit();
    }
    if (command && !ReadGiven)
        *readSize = *blockSize > 1048576 ? *blockSize : 1048576;
    if (*readSize <= *blockSize && *blockSize % *readSize != 0) {
        printErrorf(0, "Readsize: %d must divide the blocksize %d", *readSize,
                    *blockSize);
        usageExit();
    }
}

// The single pass: standard input to the FIFO once.  The buffer goes
// before the count line, so that its pages and those of the code that
// formats the line are never held at once.
static int singlePass(int pipeFd, int readSize, int blockSize, char *copyBuf)
{
    long byteCount = 0;
    long r = cpStreamPipe(STDIN_FILENO, pipeFd, readSize, blockSize, copyBuf, &byteCount);

    // A reader that came back to the pipe, or joined it, after bytes were
    // taken from it reads the stream from its middle.
    if (r >= 0 && letGoPipe(pipeFd, 1))
        r = PassCut;
    if (r < 0) {
        printError(0, "Error copying stdout out to pipe(no close expected)");
        printMsgf("Bytes written: %ld", byteCount);
        errorExit(1);
    }
    free(copyBuf);
    printMsgf("Bytes written: %ld", byteCount);
    return 0;
}

// The FIFO given: checked, watched and opened, with the recording made
// first under -f.  Returns the first opening's descriptor.
static int openGiven(const char *fifoName, int blockSize)
{
    struct stat st;

    if (SigPipeP)
        prepareRecording(blockSize);
    if (stat(fifoName, &st) == 0 && !S_ISFIFO(st.st_mode))
        fatal(0, "Error: Outputfile is not a pipe\n");
    (void)prepareWatch();
    if (SigPipeP)
        prepareReplay(fifoName);
    int pipeFd = openFifo(fifoName, 1, Pwait, nullptr, &st);
    (void)watchPipe(pipeFd, fifoName);
    return pipeFd;
}

// The private FIFO, held for the consumer's opening, with the recording,
// and the consumer started on it.  Returns the first opening's descriptor.
static int openPrivate(int count, char *operands[], int blockSize)
{
    const char *fifo;

    FailureStatus = 125; // from here on, a failure is vell's own
    setQuiet(!Verbose);
    quietPipeSignal(!Verbose);
    installConsumerHandler();
    prepareServedRecording(blockSize);
    if (atexit(removeTemporaries) != 0 || (fifo = makePrivateFifo()) == nullptr)
        fatal(1, "Can't make a private FIFO in %s", tmpDir());
    (void)prepareWatch();
    startConsumer(count, operands, fifo);
    int pipeFd = awaitPrivateOpening(1, Pwait);
    (void)watchPipe(pipeFd, fifo);
    return pipeFd;
}

// The copiers' buffer, for a block and for a read.
static char *allocBuffer(int readSize, int blockSize)
{
    char *buf = static_cast<char *>(malloc(readSize > blockSize ? readSize : blockSize));

    if (buf == nullptr)
        fatal(1, "malloc error");
    return buf;
}

int main(int argc, char *argv[])
{
    int blockSize = 4096, readSize = 512;

    // The options and the operands.
    holdStandardFds();
    answerLongOption(argc, argv);
    int first = parseOptions(argc, argv, &blockSize, &readSize);
    int count = argc - first;
    int command = count > 1 && isCommand(count, argv + first);
    checkOperands(count, argv + first, command, DashDash);
    checkOptions(command, &blockSize, &readSize);
    char *copyBuf = allocBuffer(readSize, blockSize);
    installHandlers();
    (void)growPipe(STDIN_FILENO, readSize);
    if (command || SigPipeP)
        installEndHandlers();

    // The FIFO: private with its consumer, which then decides the status,
    // or the one given.
    if (command)
        serveRun(openPrivate(count, argv + first, blockSize), readSize, blockSize,
                 copyBuf);
    int pipeFd = openGiven(argv[first], blockSize);

    // The single pass, or the replay; the status.
    if (!SigPipeP)
        return singlePass(pipeFd, readSize, blockSize, copyBuf);
    int status = replayRun(argv[first], pipeFd, readSize, blockSize, copyBuf);
    free(copyBuf);
    return status;
}

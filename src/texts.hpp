// The texts whose every character is fixed: the usage text's first four
// lines and the FIFO form's messages, kept exactly, odd spellings and
// double blanks included, and written from here alone.  A count is
// 64-bit on every system and printed with %lld; the number in
// parentheses counts the openings, which the FIFO form has two of and the
// command form (with -v) as many as it serves.
#ifndef VELL_TEXTS_HPP
#define VELL_TEXTS_HPP

namespace Fixed
{
constexpr const char *Version = "1.13";
constexpr const char *Usage1 =
    "Vell version %s. Usage: vell [-b blocksize=4096] [-t timeout=1800] [-f] FIFOname";
constexpr const char *Usage2 =
    "blocksize: Outblocksize in KB, should normally be the default";
constexpr const char *Usage3 =
    "timeout: Seconds to wait while trying to open the FIFO; Range 1-30000";
constexpr const char *Usage4 =
    "-f: Ignore a pipe close and resend the data before the pipe close";

constexpr const char *BadBlock =
    "Outputblocksize: %d is invalid: must  be a positive multiple of 512";
constexpr const char *BadTimeout =
    "Timeout in seconds for pipe open must be between 1 and 3000, was: %d";
constexpr const char *NoMemory = "malloc error";
constexpr const char *NotAPipe = "Error: Outputfile is not a pipe\n";
constexpr const char *CantOpen = "Can't open pipe(%d) %s";
constexpr const char *Timeout = "Timeout";
constexpr const char *BrokenPipe = "Got SIGIPE";
constexpr const char *CantWrite = "Can't write to pipe";
constexpr const char *CantRead = "Read from stdin failed";
constexpr const char *SingleFailed =
    "Error copying stdout out to pipe(no close expected)";
constexpr const char *Written = "Bytes written: %lld";
constexpr const char *NoTmpName = "Can't get name for tmpfile";
constexpr const char *NoTmpFile = "Can't create tmpfile";
constexpr const char *FirstFailed =
    "Error copying stdout to pipe(%d) and tmpfile (close expected)";
constexpr const char *Recorded = "Bytes written to tmpfile: %lld";
constexpr const char *CantReopenTmp = "p(%d): Can't open tmpfile";
constexpr const char *ReplayFailed = "Error copying tmpfile to pipe(%d)";
constexpr const char *Replayed = "p(%d): Bytes written from  tmpfile: %lld";
constexpr const char *RestFailed = "Error copying input to pipe(%d)";
constexpr const char *Rest = "p(%d): Bytes written from  stdin: %lld";
constexpr const char *Limit = "Limit for tempoary file exceeded";
constexpr const char *CantRecord = "Can't write to tmpfile";
constexpr const char *ExpectedClose = "Expected Pipe(%d) close after %lld Bytes";
constexpr const char *UnexpectedClose = "Unexpected pipe(%d) close";
} // namespace Fixed

// Every fixed text, for the test that the documents show them.
constexpr const char *FixedTexts[] = {
    Fixed::Usage1,         Fixed::Usage2,        Fixed::Usage3,
    Fixed::Usage4,         Fixed::BadBlock,      Fixed::BadTimeout,
    Fixed::NoMemory,       Fixed::NotAPipe,      Fixed::CantOpen,
    Fixed::Timeout,        Fixed::BrokenPipe,    Fixed::CantWrite,
    Fixed::CantRead,       Fixed::SingleFailed,  Fixed::Written,
    Fixed::NoTmpName,      Fixed::NoTmpFile,     Fixed::FirstFailed,
    Fixed::Recorded,       Fixed::CantReopenTmp, Fixed::ReplayFailed,
    Fixed::Replayed,       Fixed::RestFailed,    Fixed::Rest,
    Fixed::Limit,          Fixed::CantRecord,    Fixed::ExpectedClose,
    Fixed::UnexpectedClose};

#endif

// The run's counts: what the block loop has read, sent and recorded.  The
// block loop alone writes them; SIGUSR1's line reads them.
#ifndef VELL_COUNTS_HPP
#define VELL_COUNTS_HPP

#include <cstdint>

struct Counts {
    int64_t read = 0;      // bytes taken from standard input
    int opening = 0;       // the opening being fed, 0 before the first
    int64_t delivered = 0; // bytes it has been sent
    int64_t recorded = 0;  // bytes in the recording
    int brokenTold = 0;    // the broken-pipe signals told so far
};

void tellCounts(const Counts *c);

#endif

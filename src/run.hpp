// One run's state, from the command line to its exit, in one value that
// main makes and hands to the form's driver; the exit path (vell.cpp)
// reaches it too, since a failure ends the run from wherever it is met.
#ifndef VELL_RUN_HPP
#define VELL_RUN_HPP

#include <cstdint>

#include "consumer.hpp"
#include "counts.hpp"
#include "diagnostics.hpp"
#include "options.hpp"
#include "recording.hpp"
#include "replace.hpp"
#include "spare.hpp"
#include "story.hpp"

struct Run {
    Report report;              // how the run speaks, its cause and its status
    Options o;                  // the command line, as the form read it
    Counts counts;              // what the passes read, sent and recorded
    Watcher watcher;            // the one watch, and the pipes it watches
    KeeperLink keeper;          // the command form's keeper and its consumer
    Recording rec;              // what was sent, for a later opening
    FifoEntry place;            // where the spare FIFOs are made, and their name
    const char *name = nullptr; // the path the consumer opens
    char *buf = nullptr;        // the passes' buffer
    pid_t root = 0;             // where the consumer's processes are, or 0
    int leftPath = 0;           // the FIFO given stays as it is: no twin takes its name

    // The openings.  Opening k is served from spares[k & 1]: the slot of
    // the one being fed and the slot of the next, which holds the spare
    // FIFO the next opening reaches once it is named (next); the one
    // after is made in the first slot once its opening is done (prepared)
    // and named when the next one comes.  The FIFO form's first opening
    // is the operand itself (given).
    Pipe given;
    Spare spares[2];
    Spare *next = nullptr;     // named for the next opening, or null
    Spare *prepared = nullptr; // made, not named yet, or null
    int unmade = 0;            // why the one after could not be made (errno), or 0
    char unserved[160] = "";   // why no further opening is served, once none is
    Pipe *pipe = nullptr;      // the pipe being fed
    int opening = 0;           // its number: 1 the first

    int64_t firstSent = 0; // what the first opening accepted
    int missed = 0;        // the first opening closed before it had everything
};

#endif

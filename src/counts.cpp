/*
 * Tells the counts on one line, even when the trail is hidden.
 */
#include "counts.hpp"

#include "diagnostics.hpp"

void tellCounts(const Counts *counts)
{
    const Counts &c = *counts;

    // The casts fit %lld where int64_t is long.
    say("Read %lld bytes; sent %lld to pipe(%d); recorded %lld",
        static_cast<long long>(c.read), static_cast<long long>(c.delivered), c.opening,
        static_cast<long long>(c.recorded));
}

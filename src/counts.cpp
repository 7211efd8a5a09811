/*
 * Keeps one static record, updated through a shared pointer and printed through say.
 */
#include "counts.hpp"

#include "diagnostics.hpp"

static Counts TheCounts;

Counts *runCounts()
{
    return &TheCounts;
}

void tellCounts()
{
    const Counts &c = TheCounts;

    // int64_t may be long, so the casts match %lld.
    say("Read %lld bytes; sent %lld to pipe(%d); recorded %lld",
        static_cast<long long>(c.read), static_cast<long long>(c.delivered), c.opening,
        static_cast<long long>(c.recorded));
}

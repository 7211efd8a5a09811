// The temporary files of a run by name: where they go, their paths, and
// their removal.  The list itself, which a signal handler walks, is in
// signals.hpp.
#ifndef VELL_TEMPS_HPP
#define VELL_TEMPS_HPP

#include "signals.hpp"

// The directory for temporary files: $TMPDIR, or the system's.
const char *tmpDir();

// Sets the path of temporary kind to dir/name.  Returns 0, or -1 with
// errno ENAMETOOLONG when it does not fit.
int tempPath(TempKind kind, const char *dir, const char *name);

// Removes a temporary if it exists, reporting a failure to do so.
void removeTemp(TempKind kind);

// Removes every temporary that exists; an exit handler.
void removeTemporaries();

#endif

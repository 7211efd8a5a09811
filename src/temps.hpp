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

// Makes the file, new, exclusive and private to its owner (its path a
// template for mkostemp), and returns its descriptor, or -1.
int makeTempFile(TempKind kind);

// Makes the FIFO (mode 0600) or the directory (mode 0700, its path a
// template for mkdtemp) at the path of a temporary.  Returns 0, or -1
// with errno set.
int makeTempFifo(TempKind kind);
int makeTempDir(TempKind kind);

// Renames the temporary from to the path of to, which it then is.
// Returns 0, or -1 with errno set.
int renameTemp(TempKind from, TempKind to);

// Removes a temporary if it exists, reporting a failure to do so.
void removeTemp(TempKind kind);

// Removes every temporary that exists; an exit handler.
void removeTemporaries();

#endif

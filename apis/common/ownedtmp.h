// Private temporary directories that say whose they are.
//
// A daemon killed with SIGKILL cannot remove its temporary directories. Each
// one made here holds a marker file naming the process that made it (its
// pid, its start time and the boot it ran in), so that a later run can tell
// a directory whose maker is gone from one still in use, even by a process
// that was given a reused pid.
#pragma once

#include <string>

// The marker's name inside each directory.
constexpr char kOwnerMarker[] = ".owner";

// The directory for temporary files: $TMPDIR when it is an absolute path,
// otherwise "/tmp".
std::string TempBase();

// Makes base/prefixXXXXXX (mode 0700, the X's random) with the marker
// inside; its path, or "" with errno set.
std::string MakeOwnedTempDir(const std::string &base, const char *prefix);

// Removes the marker and the directory, which must be otherwise empty;
// false with errno set.
bool RemoveOwnedTempDir(const std::string &dir);

// Removes base/prefixXXXXXX directories of this user whose marker names a
// process that is gone, with the files and FIFOs in them. Never follows a
// link; a directory without a marker, with a subdirectory, or of another
// user is left alone. The number removed.
int SweepStaleTempDirs(const std::string &base, const char *prefix);

// The marker's text for the calling process.
std::string OwnerMarkerText();

// Whether a marker's text names a process that is gone: another boot, no
// such pid, a pid that ended (a zombie), or a pid whose process started at
// another time. Text that cannot be read as a marker is never gone.
bool OwnerGone(const std::string &marker);

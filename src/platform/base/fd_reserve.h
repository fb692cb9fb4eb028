// A few descriptors held back for the process's own files: when strangers'
// connections have taken every other one, an open of ours (sockstat, a
// certificate) that finds none left gives one of these back and tries again.
// The accept loop fills it again once it has made room.
#pragma once

#include <cstddef>

namespace quillon::platform::base {

// Descriptors the reserve holds: a sockstat read on each of a few workers at
// once, a certificate reload, the log's rotation.
inline constexpr size_t kReserveSize = 4;

// Opens /dev/null until kReserveSize are held, or no descriptor is left;
// returns how many are held. The first call arms the reserve. Any thread.
size_t FillReserve();
// Whether the reserve is armed and some of it was given out: cheap, for a
// caller that has just closed a descriptor. Any thread.
bool ReserveShort();
// Closes one held descriptor; false when none was held. Any thread.
bool ReleaseReserve();
// How many are held now. Any thread.
size_t ReserveHeld();

// open(2) with EINTR retried, and when the process is out of descriptors
// (EMFILE, ENFILE), once more after releasing one of the reserve.
int OpenKeepingReserve(const char* path, int flags);

}  // namespace quillon::platform::base

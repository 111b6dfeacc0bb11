#pragma once

#include <string_view>

namespace oi::fault {

// Named moments of the install transaction at which the tests of recovery end the process, to
// prove that every step can be cut and replayed. Development builds read two settings from the
// environment: OI_CRASH_AT names the moment to die at, either as the n-th moment this process
// reaches ("7") or by name ("commit.recorded", or "undo.restored#2" for its second time), and
// OI_CRASH_TRACE names a file to which every moment reached is appended, one name per line, so a
// test learns how many there are and which side of the commit a cut fell on. The process then
// ends with SIGKILL: no destructor, no flush, as a power-less kill would. Release builds compile
// every call away.
#if OI_FAULT_INJECTION
void crash_point(std::string_view step);
#else
inline void crash_point(std::string_view) {}
#endif

}  // namespace oi::fault

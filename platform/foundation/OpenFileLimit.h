#pragma once
// The number of files a program may hold open at once. Both programs raise their soft limit to the hard
// one at start, so a low default (a shell's `ulimit -n`) does not make samples, devices or the session
// bus fail to open while the system allows more.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fnd {

// Descriptors a program of ours is measured to need at most, with a margin: the live host with the
// window, JACK, the session bus and MIDI holds some 40.
constexpr std::uint64_t kOpenFilesNeeded = 128;

// Raises the soft limit on open files to the hard limit. When even that is below `needed`, writes one
// line on standard error ("<program>: WARNING: ...") and goes on (a `needed` of 0 never writes). Returns
// the limit now in effect.
std::uint64_t raiseOpenFileLimit(const char* program, std::uint64_t needed = kOpenFilesNeeded);

// The line written when the limit is below what is needed (empty when it is not).
std::string openFileLimitWarning(const char* program, std::uint64_t limit, std::uint64_t needed = kOpenFilesNeeded);

// The soft limit now in effect (UINT64_MAX when there is none).
std::uint64_t openFileLimit();

// Descriptors open now whose numbers are below the soft limit (a new one takes the lowest free number
// below it; descriptors inherited above it take none of those). Numbers from 65536 on are not looked at.
std::size_t openDescriptors();

// The numbers of the descriptors open now, whatever the limit (one inherited above a low limit takes a
// place below a higher one). Numbers from 65536 on are not looked at.
std::vector<int> openDescriptorNumbers();

// Descriptor numbers below the soft limit that are free now, counted up to `enough` (and below 65536).
std::size_t freeDescriptors(std::size_t enough);

}  // namespace fnd

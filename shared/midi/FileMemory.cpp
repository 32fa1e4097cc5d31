/*
 * Judges from a file's size alone whether reading it may take too much memory. The path form
 * measures the file and fetches the bound, then the size form compares the estimate with it and
 * words the refusal; no value means the file may be read.
 */
#include "shared/midi/FileMemory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "platform/audiotoolbox/MusicSequence.h"

namespace zq {

namespace {

// 0 stands for no override, so a bound of zero bytes cannot be set.
std::atomic<std::uint64_t> boundOverride{0};

std::string megabytes(std::uint64_t bytes) {
    if (bytes < 1000) return fmt::format("{} bytes", bytes);
    if (bytes < 1000'000) return fmt::format("{:.0f} kB", double(bytes) / 1e3);
    const double mb = double(bytes) / 1e6;
    if (mb >= 1000.0) return fmt::format("{:.1f} GB", mb / 1000.0);
    return fmt::format("{:.0f} MB", mb);
}

}  // namespace

std::uint64_t estimatedMIDIFileMemory(std::uint64_t fileSize) {
    // 20,000,000 bytes allow 6,666,666 events, about 2.2 GB, unless the reader's count limit is
    // lower. A size below 3 gives no events.
    const std::uint64_t events =
        std::min<std::uint64_t>(fileSize / kMIDIFileSmallestEvent, au::kMusicSequenceMaxEventCount);
    return events * kMIDIFileBytesPerEvent;
}

std::uint64_t midiFileMemoryBound() {
    if (const std::uint64_t set = boundOverride.load()) return set;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell; 4 GiB is then the bound.
    if (pages <= 0 || page <= 0) return std::uint64_t(4) << 30;
    return std::max<std::uint64_t>(std::uint64_t(pages) * std::uint64_t(page) / 2, std::uint64_t(256) << 20);
}

void setMIDIFileMemoryBound(std::uint64_t bytes) { boundOverride.store(bytes); }

std::optional<std::string> midiFileMemoryRefusal(std::uint64_t fileSize, std::uint64_t bound) {
    const std::uint64_t need = estimatedMIDIFileMemory(fileSize);
    if (need <= bound) return std::nullopt;
    return fmt::format("the MIDI file ({}) may need up to {} of memory; at most {} are used for one file",
                       megabytes(fileSize), megabytes(need), megabytes(bound));
}

std::optional<std::string> midiFileMemoryRefusal(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return midiFileMemoryRefusal(std::uint64_t(st.st_size), midiFileMemoryBound());
}

}  // namespace zq

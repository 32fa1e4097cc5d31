/*
 * Keeps a short list of cairo patterns, searched linearly by comparing key and contents bit for
 * bit. A hit renews the entry's clock stamp; an insert drops the oldest stamps until the new
 * pattern fits. The list owns one reference per pattern, and bytes_ must stay the sum of its
 * entries' sizes.
 */
#include "platform/coregraphics/PictureCache.h"

#include <algorithm>
#include <cstring>

namespace cg {

namespace {

// Bitwise, so a NaN matches an identical NaN while 0.0 and -0.0 differ.
template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

// The result is borrowed: a later insert or clear may destroy it unless the caller takes a
// reference.
cairo_pattern_t* PictureCache::find(const std::vector<double>& key, const std::vector<float>& contents) {
    for (Entry& e : entries_) {
        if (sameBits(e.key, key) && sameBits(e.contents, contents)) {
            e.used = ++clock_;
            return e.pattern;
        }
    }
    return nullptr;
}

void PictureCache::insert(const std::vector<double>& key, const std::vector<float>& contents, cairo_pattern_t* pattern,
                          std::size_t bytes) {
    if (!pattern || bytes > maxBytes_ || maxEntries_ == 0) return;
    // An entry of the same key is replaced: a key seen with new contents keeps only the newest.
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return sameBits(e.key, key); });
    if (same != entries_.end()) {
        bytes_ -= same->bytes;
        cairo_pattern_destroy(same->pattern);
        entries_.erase(same);
    }
    // Ends because bytes alone fits maxBytes_: with a limit of 64, 60 held and 10 coming, entries
    // go until at most 54 remain.
    while (!entries_.empty() && (entries_.size() >= maxEntries_ || bytes_ + bytes > maxBytes_)) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const Entry& a, const Entry& b) { return a.used < b.used; });
        bytes_ -= oldest->bytes;
        cairo_pattern_destroy(oldest->pattern);
        entries_.erase(oldest);
    }
    entries_.push_back({key, contents, cairo_pattern_reference(pattern), bytes, ++clock_});
    bytes_ += bytes;
}

void PictureCache::clear() {
    for (Entry& e : entries_) cairo_pattern_destroy(e.pattern);
    entries_.clear();
    bytes_ = 0;
}

PictureCache& PictureCache::gradients() {
    // A few gradients per screen (the panel's body, the models panel), each up to a 2x screen.
    thread_local PictureCache cache(8, 64u << 20);
    return cache;
}

// Separate from gradients(), so neither kind evicts the other.
PictureCache& PictureCache::shadows() {
    thread_local PictureCache cache(8, 64u << 20);
    return cache;
}

}  // namespace cg

#pragma once
// Pictures kept between draws: a redraw that would make the same pixels again (a gradient through an
// unchanged clip, the blurred mask of an unchanged shadow) composites the kept picture instead.
// Entries are found by exact values, never by a hash alone; the least recently used go first once
// the count or the bytes pass their limits.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <cairo.h>

namespace cg {

class PictureCache {
public:
    PictureCache(std::size_t maxEntries, std::size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}
    ~PictureCache() { clear(); }
    PictureCache(const PictureCache&) = delete;
    PictureCache& operator=(const PictureCache&) = delete;

    // The pattern kept for the key and the contents, or null. The cache keeps its reference.
    cairo_pattern_t* find(const std::vector<double>& key, const std::vector<float>& contents = {});
    // Keeps the pattern (takes a reference of its own) under the key and the contents; `bytes` is
    // what it holds.
    void insert(const std::vector<double>& key, const std::vector<float>& contents, cairo_pattern_t* pattern,
                std::size_t bytes);
    void clear();
    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }

    // The caches of this thread's drawing.
    static PictureCache& gradients();
    static PictureCache& shadows();

private:
    struct Entry {
        std::vector<double> key;
        std::vector<float> contents;
        cairo_pattern_t* pattern = nullptr;
        std::size_t bytes = 0;
        std::uint64_t used = 0;
    };
    std::vector<Entry> entries_;
    std::size_t maxEntries_, maxBytes_, bytes_ = 0;
    std::uint64_t clock_ = 0;
};

}  // namespace cg

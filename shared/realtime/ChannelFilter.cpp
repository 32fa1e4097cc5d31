/*
 * Keeps the enabled channels in an ordered list and derives a 16-bit mask from it. Each edit that
 * changes the list ends in publish(), which stores the whole mask at once, so a reader gets the
 * state before or after the edit.
 */
#include "shared/realtime/ChannelFilter.h"

#include <algorithm>

namespace zq {

ChannelFilter::ChannelFilter() { ChannelFilter::reset(); }

void ChannelFilter::publish() {
    std::uint16_t m = 0;
    // Bit n stands for channel n: a list of 0, 3 and 9 gives 0x0209.
    for (std::size_t i = 0; i < count_; ++i) m = static_cast<std::uint16_t>(m | (1u << list_[i]));
    mask_.store(m, std::memory_order_relaxed);
}

void ChannelFilter::reset() {
    for (std::uint8_t c = 0; c < 16; ++c) list_[c] = c;
    count_ = 16;
    publish();
}

bool ChannelFilter::filters(std::uint8_t channel) const { return channel > 15 || !passes(channel); }

void ChannelFilter::solo(std::uint8_t channel) {
    if (channel >= 16) return;
    list_[0] = channel;
    count_ = 1;
    publish();
}

void ChannelFilter::mute(std::uint8_t channel) {
    if (channel > 15) return;
    auto end = list_.begin() + static_cast<std::ptrdiff_t>(count_);
    auto it = std::find(list_.begin(), end, channel);
    if (it == end) return;
    // Closes the gap and keeps the order: muting 3 in {1, 3, 5} leaves {1, 5}.
    std::copy(it + 1, end, it);
    --count_;
    publish();
}

void ChannelFilter::unmute(std::uint8_t channel) {
    if (channel > 15) return;
    auto end = list_.begin() + static_cast<std::ptrdiff_t>(count_);
    if (std::find(list_.begin(), end, channel) != end) return;
    // The list holds no duplicates, so an absent channel means count_ is at most 15 and the index
    // fits.
    list_[count_++] = channel;
    publish();
}

void ChannelFilter::unmuteAll() { reset(); }

void ChannelFilter::muteAll() {
    count_ = 0;
    publish();
}

std::vector<std::uint8_t> ChannelFilter::channels() const {
    return std::vector<std::uint8_t>(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(count_));
}

}  // namespace zq

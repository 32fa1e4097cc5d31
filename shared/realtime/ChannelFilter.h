#pragma once
// The set of MIDI channels let through. The ordered list is edited on the main queue; the render
// thread asks `filters`/`passes`, which read one atomic mask and never see a half-edited list.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {

class ChannelFilter {
public:
    ChannelFilter();
    virtual ~ChannelFilter() = default;
    ChannelFilter(const ChannelFilter&) = delete;
    ChannelFilter& operator=(const ChannelFilter&) = delete;

    // All 16 channels, 0 to 15 in order.
    virtual void reset();
    // True when the channel is not let through.
    virtual bool filters(std::uint8_t channel) const;
    // Only this channel (channels of 16 and above change nothing).
    virtual void solo(std::uint8_t channel);
    virtual void mute(std::uint8_t channel);
    // Appends an absent channel of 15 or below.
    virtual void unmute(std::uint8_t channel);
    virtual void unmuteAll();
    virtual void muteAll();

    // The enabled channels in the order they were enabled.
    std::vector<std::uint8_t> channels() const;

protected:
    // Render-thread test for a channel 0-15.
    bool passes(std::uint8_t channel) const noexcept {
        return (mask_.load(std::memory_order_relaxed) >> (channel & 0x0F)) & 1u;
    }

private:
    void publish();

    std::array<std::uint8_t, 16> list_{};
    std::size_t count_ = 0;
    std::atomic<std::uint16_t> mask_{0};
};

}  // namespace zq

// The host's MIDI input decoding on arbitrary bytes: the input is cut into packets (each led by a
// length byte), built into packet lists and walked as the read procedure walks them. Every decoded
// message must be well formed; nothing may read outside the packets.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/midi/MIDIMessageCallback.h"
#include "platform/coremidi/MIDIPacketList.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

namespace {

class CheckingDelegate : public zq::MIDIMessageDelegate {
public:
    void onChannelMessage(zq::MIDITimeStamp, std::uint8_t status, std::uint8_t d1, std::uint8_t d2,
                          std::uint16_t length) override {
        if (status < 0x80 || status > 0xEF || d1 > 0x7F || d2 > 0x7F || length < 2 || length > 3) std::abort();
        const bool two = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0;
        if ((length == 2) != two || (two && d2 != 0)) std::abort();
    }
    void onSysEx(zq::MIDITimeStamp, std::uint16_t length, const std::vector<std::uint8_t>& data) override {
        if (data.empty() || data[0] != 0xF0 || data.size() != length) std::abort();
        for (std::size_t i = 1; i < data.size(); ++i)
            if (data[i] >= 0x80 && !(data[i] == 0xF7 && i + 1 == data.size())) std::abort();
    }
    void onMidiTimeCode(zq::MIDITimeStamp, std::uint8_t d) override { check(d); }
    void onSongPosition(zq::MIDITimeStamp, std::uint8_t a, std::uint8_t b) override {
        check(a);
        check(b);
    }
    void onSongSelect(zq::MIDITimeStamp, std::uint8_t d) override { check(d); }

private:
    static void check(std::uint8_t d) {
        if (d > 0x7F) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool quiet = [] {
        fnd::Log::setSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    zq::MIDIMessageCallback callback;
    callback.setDelegate(std::make_shared<CheckingDelegate>());
    cm::MIDIPacketListBuffer buffer(64);
    std::size_t at = 0;
    cm::MIDITimeStamp time = 0;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        ++at;
        if (!buffer.add(time++ / 2, data + at, length)) std::abort();
        at += length;
    }
    const cm::MIDIPacketList* list = buffer.list();
    const cm::MIDIPacket* packet = &list->packet[0];
    for (std::uint32_t i = 0; i < list->numPackets; ++i, packet = cm::MIDIPacketNext(packet))
        callback.handleMIDIMessageCallback(*packet);
    fnd::MainQueue::drain();  // log lines of dropped messages
    return 0;
}

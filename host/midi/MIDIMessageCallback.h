#pragma once
// Turns incoming packets into calls of a MIDIMessageDelegate. The bytes are read as one stream:
// each message is as long as its status byte says, data bytes without a status of their own use the
// last channel status (running status), real-time bytes are reported wherever they stand, and system
// exclusive is gathered across packets until its 0xF7 (or the next status byte). So several messages
// in one packet each arrive, in order, once. Each source has a stream state of its own (running status,
// a system-exclusive message in progress and its bytes): one keyboard's unfinished message never
// touches another's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <vector>

#include "platform/coremidi/MIDIPacketList.h"

namespace zq {

using MIDITimeStamp = cm::MIDITimeStamp;

class MIDIMessageDelegate {
public:
    virtual ~MIDIMessageDelegate() = default;
    // Status 0x80-0xEF; length 2 or 3 (the missing byte is 0).
    virtual void onChannelMessage(MIDITimeStamp, std::uint8_t /*status*/, std::uint8_t /*data1*/,
                                  std::uint8_t /*data2*/, std::uint16_t /*length*/) {}
    // One request per kind of channel message, for a delegate that wants them apart. The decoder
    // reports every channel message through onChannelMessage only, so nothing calls these.
    virtual void onNoteOff(MIDITimeStamp, std::uint8_t /*channel*/, std::uint8_t /*key*/, std::uint8_t /*velocity*/) {}
    virtual void onNoteOn(MIDITimeStamp, std::uint8_t /*channel*/, std::uint8_t /*key*/, std::uint8_t /*velocity*/) {}
    virtual void onPolyPressure(MIDITimeStamp, std::uint8_t /*channel*/, std::uint8_t /*key*/, std::uint8_t /*value*/) {}
    virtual void onControlChange(MIDITimeStamp, std::uint8_t /*channel*/, std::uint8_t /*controller*/,
                                 std::uint8_t /*value*/) {}
    virtual void onProgramChange(MIDITimeStamp, std::uint8_t /*channel*/, std::uint8_t /*program*/) {}
    virtual void onChannelPressure(MIDITimeStamp, std::uint8_t /*channel*/, std::uint8_t /*value*/) {}
    virtual void onPitchBend(MIDITimeStamp, std::uint8_t /*channel*/, std::uint16_t /*value*/) {}
    // A whole system-exclusive message, 0xF0 first.
    virtual void onSysEx(MIDITimeStamp, std::uint16_t /*length*/, const std::vector<std::uint8_t>& /*data*/) {}
    virtual void onMidiTimeCode(MIDITimeStamp, std::uint8_t /*data*/) {}
    virtual void onSongPosition(MIDITimeStamp, std::uint8_t /*data1*/, std::uint8_t /*data2*/) {}
    virtual void onSongSelect(MIDITimeStamp, std::uint8_t /*data*/) {}
    virtual void onTuneRequest(MIDITimeStamp) {}
    virtual void onSync(MIDITimeStamp) {}
    virtual void onStart(MIDITimeStamp) {}
    virtual void onContinue(MIDITimeStamp) {}
    virtual void onStop(MIDITimeStamp) {}
    virtual void onActiveSensing(MIDITimeStamp) {}
    virtual void onSystemReset(MIDITimeStamp) {}
    // After every notification of the MIDI client.
    virtual void onSetupChanged() {}
    // A status byte that MIDI leaves undefined (0xF4, 0xF5, 0xF9, 0xFD). The decoder drops those
    // bytes, so nothing calls it.
    virtual void onUndefined(MIDITimeStamp, std::uint8_t /*status*/) {}
};

class MIDIMessageCallback {
public:
    // Longest system-exclusive message passed on (the delegate's length is 16-bit); longer ones are
    // dropped with one log line.
    static constexpr std::size_t kMaxSysExLength = 65535;

    MIDIMessageCallback() = default;
    virtual ~MIDIMessageCallback() = default;
    MIDIMessageCallback(const MIDIMessageCallback&) = delete;
    MIDIMessageCallback& operator=(const MIDIMessageCallback&) = delete;

    // The delegate is held strongly; every delegate ever set stays alive as long as this object, so the
    // receive thread can use the current one without a lock.
    std::shared_ptr<MIDIMessageDelegate> delegate() const;
    void setDelegate(std::shared_ptr<MIDIMessageDelegate> delegate);

    // Decodes one packet (on the receive thread; one thread at a time) of the source `source` stands for
    // (the connection's reference constant; packets without one share a state of their own).
    virtual void handleMIDIMessageCallback(const cm::MIDIPacket& packet);
    void handleMIDIMessageCallback(const cm::MIDIPacket& packet, const void* source);

protected:
    MIDIMessageDelegate* currentDelegate() const { return current_.load(std::memory_order_acquire); }

private:
    // Stream state of one source, carried from packet to packet.
    struct Stream {
        std::uint8_t status = 0;  // status of the message being gathered, kept for running status (0: none)
        std::uint8_t need = 0;    // data bytes it needs
        std::uint8_t have = 0;
        std::uint8_t data[2] = {0, 0};
        bool inSysEx = false;
        bool sysExTooLong = false;
        MIDITimeStamp sysExTime = 0;
        std::vector<std::uint8_t> sysEx;
    };
    void finishSysEx(Stream& s, MIDIMessageDelegate& d);

    std::atomic<MIDIMessageDelegate*> current_{nullptr};
    mutable std::mutex held_mutex_;
    std::vector<std::shared_ptr<MIDIMessageDelegate>> held_;

    // The sources' streams (receive thread).
    std::map<const void*, Stream> streams_;
};

}  // namespace zq

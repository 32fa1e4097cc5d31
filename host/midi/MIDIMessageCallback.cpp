/*
 * Feeds each packet byte by byte through a state machine whose state sits in the source's Stream,
 * so a packet may end in the middle of a message and the next one picks up there. The delegate is
 * loaded once per packet, so a change takes effect from a later packet on. A finished or
 * interrupted system-exclusive message leaves through finishSysEx, which also readies the stream
 * for another.
 */
#include "host/midi/MIDIMessageCallback.h"

#include <string>

#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

// Looks the raw pointer up in held_ to return a shared_ptr that shares its ownership. A null
// pointer matches nothing, because setDelegate never stores null there.
std::shared_ptr<MIDIMessageDelegate> MIDIMessageCallback::delegate() const {
    std::lock_guard lock(held_mutex_);
    MIDIMessageDelegate* d = current_.load();
    for (const auto& h : held_)
        if (h.get() == d) return h;
    return nullptr;
}

void MIDIMessageCallback::setDelegate(std::shared_ptr<MIDIMessageDelegate> delegate) {
    std::lock_guard lock(held_mutex_);
    MIDIMessageDelegate* raw = delegate.get();
    if (delegate) held_.push_back(std::move(delegate));
    // Comes after the push, so a delegate the receive thread can see is already owned; the release
    // pairs with the acquire in currentDelegate().
    current_.store(raw, std::memory_order_release);
}

void MIDIMessageCallback::finishSysEx(Stream& st, MIDIMessageDelegate& d) {
    st.inSysEx = false;
    if (st.sysExTooLong) {
        st.sysExTooLong = false;
        st.sysEx.clear();
        safeprint("MIDIMessageCallback::handleMIDIMessageCallback(): Warnung: Eine SysEx Nachricht mit mehr als " +
                  std::to_string(kMaxSysExLength) + " Bytes wurde verworfen.");
        return;
    }
    // The bytes are printed on this thread, as a list of decimal values.
    std::string line = "[";
    for (std::size_t i = 0; i < st.sysEx.size(); ++i) {
        if (i > 0) line += ", ";
        line += std::to_string(st.sysEx[i]);
    }
    line += "]";
    fnd::Log::writeLine(line);
    // The cast keeps the value, as the size stops at 65535. The delegate sees the stream's own
    // buffer, emptied right after the call, and has to copy what it wants to keep.
    d.onSysEx(st.sysExTime, static_cast<std::uint16_t>(st.sysEx.size()), st.sysEx);
    st.sysEx.clear();
}

void MIDIMessageCallback::handleMIDIMessageCallback(const cm::MIDIPacket& packet) {
    handleMIDIMessageCallback(packet, nullptr);
}

void MIDIMessageCallback::handleMIDIMessageCallback(const cm::MIDIPacket& packet, const void* source) {
    MIDIMessageDelegate* d = currentDelegate();
    if (d == nullptr) {
        safeprint(
            "MIDIMessageCallback::handleMIDIMessageCallback(): Warnung: MIDI Delegate ist undefiniert. Es können "
            "keine Ereignisse weitergeleitet werden.");
        return;
    }
    Stream& st = streams_[source];
    const MIDITimeStamp ts = packet.timeStamp;
    const std::uint8_t* bytes = cm::MIDIPacketData(&packet);
    const std::size_t length = packet.length;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = bytes[i];
        if (b >= 0xF8) {  // real time: never interrupts anything
            switch (b) {
                case 0xF8: d->onSync(ts); break;
                case 0xFA: d->onStart(ts); break;
                case 0xFB: d->onContinue(ts); break;
                case 0xFC: d->onStop(ts); break;
                case 0xFE: d->onActiveSensing(ts); break;
                case 0xFF: d->onSystemReset(ts); break;
                default: break;  // 0xF9, 0xFD: undefined
            }
            continue;
        }
        if (b < 0x80) {  // data byte
            if (st.inSysEx) {
                if (st.sysEx.size() < kMaxSysExLength) st.sysEx.push_back(b);
                else st.sysExTooLong = true;
                continue;
            }
            if (st.status == 0) continue;  // no status to belong to
            st.data[st.have++] = b;
            if (st.have < st.need) continue;
            // The channel status stays, so 90 3C 64 3E 64 (hex) gives two note-ons, for keys 3C
            // and 3E.
            st.have = 0;
            const std::uint8_t s = st.status;
            if (s < 0xF0) {
                // data[1] may still hold a byte of an earlier message, hence the explicit 0: C0 05
                // arrives as data1 5, data2 0, length 2.
                d->onChannelMessage(ts, s, st.data[0], st.need == 2 ? st.data[1] : 0, std::uint16_t(st.need + 1));
            } else {
                st.status = 0;
                if (s == 0xF1) d->onMidiTimeCode(ts, st.data[0]);
                else if (s == 0xF2) d->onSongPosition(ts, st.data[0], st.data[1]);
                else d->onSongSelect(ts, st.data[0]);
            }
            continue;
        }
        // A status byte ends a system-exclusive message in progress.
        if (st.inSysEx) {
            // 0xF7 is stored as the last byte and used up here. Another status byte is not stored
            // and goes on below to begin its own message: F0 43 10 90 yields a 3-byte
            // system-exclusive message, then status 90.
            if (b == 0xF7) {
                if (st.sysEx.size() < kMaxSysExLength) st.sysEx.push_back(b);
                else st.sysExTooLong = true;
            }
            finishSysEx(st, *d);
            if (b == 0xF7) continue;
        }
        // Drops the data bytes of a message cut short by this status.
        st.have = 0;
        if (b < 0xF0) {
            st.status = b;  // stays for running status
            st.need = (b & 0xF0) == 0xC0 || (b & 0xF0) == 0xD0 ? 1 : 2;
            continue;
        }
        // System common bytes cancel running status: data bytes after F6, say, are skipped until a
        // new status comes.
        st.status = 0;
        switch (b) {
            case 0xF0:
                st.inSysEx = true;
                st.sysExTime = ts;
                st.sysEx.clear();
                st.sysEx.push_back(b);
                break;
            case 0xF1:
            case 0xF3:
                st.status = b;
                st.need = 1;
                break;
            case 0xF2:
                st.status = b;
                st.need = 2;
                break;
            case 0xF6: d->onTuneRequest(ts); break;
            default: break;  // 0xF4, 0xF5 undefined; 0xF7 without a message
        }
    }
}

}  // namespace zq

#include "host/midi/MIDIMessageCallback.h"

#include <string>

#include "platform/foundation/Log.h"
#include "shared/midi/Globals.h"

namespace zq {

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
    current_.store(raw, std::memory_order_release);
}

void MIDIMessageCallback::finishSysEx(MIDIMessageDelegate& d) {
    inSysEx_ = false;
    if (sysExTooLong_) {
        sysExTooLong_ = false;
        sysEx_.clear();
        safeprint("MIDIMessageCallback::handleMIDIMessageCallback(): Warnung: Eine SysEx Nachricht mit mehr als " +
                  std::to_string(kMaxSysExLength) + " Bytes wurde verworfen.");
        return;
    }
    // The bytes are printed on this thread, as a list of decimal values.
    std::string line = "[";
    for (std::size_t i = 0; i < sysEx_.size(); ++i) {
        if (i > 0) line += ", ";
        line += std::to_string(sysEx_[i]);
    }
    line += "]";
    fnd::Log::writeLine(line);
    d.onSysEx(sysExTime_, static_cast<std::uint16_t>(sysEx_.size()), sysEx_);
    sysEx_.clear();
}

void MIDIMessageCallback::handleMIDIMessageCallback(const cm::MIDIPacket& packet) {
    MIDIMessageDelegate* d = currentDelegate();
    if (d == nullptr) {
        safeprint(
            "MIDIMessageCallback::handleMIDIMessageCallback(): Warnung: MIDI Delegate ist undefiniert. Es können "
            "keine Ereignisse weitergeleitet werden.");
        return;
    }
    const MIDITimeStamp ts = packet.timeStamp;
    const std::uint8_t* bytes = packet.data;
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
            if (inSysEx_) {
                if (sysEx_.size() < kMaxSysExLength) sysEx_.push_back(b);
                else sysExTooLong_ = true;
                continue;
            }
            if (status_ == 0) continue;  // no status to belong to
            data_[have_++] = b;
            if (have_ < need_) continue;
            have_ = 0;
            const std::uint8_t s = status_;
            if (s < 0xF0) {
                d->onChannelMessage(ts, s, data_[0], need_ == 2 ? data_[1] : 0, std::uint16_t(need_ + 1));
            } else {
                status_ = 0;
                if (s == 0xF1) d->onMidiTimeCode(ts, data_[0]);
                else if (s == 0xF2) d->onSongPosition(ts, data_[0], data_[1]);
                else d->onSongSelect(ts, data_[0]);
            }
            continue;
        }
        // A status byte ends a system-exclusive message in progress.
        if (inSysEx_) {
            if (b == 0xF7) {
                if (sysEx_.size() < kMaxSysExLength) sysEx_.push_back(b);
                else sysExTooLong_ = true;
            }
            finishSysEx(*d);
            if (b == 0xF7) continue;
        }
        have_ = 0;
        if (b < 0xF0) {
            status_ = b;  // stays for running status
            need_ = (b & 0xF0) == 0xC0 || (b & 0xF0) == 0xD0 ? 1 : 2;
            continue;
        }
        status_ = 0;
        switch (b) {
            case 0xF0:
                inSysEx_ = true;
                sysExTime_ = ts;
                sysEx_.clear();
                sysEx_.push_back(b);
                break;
            case 0xF1:
            case 0xF3:
                status_ = b;
                need_ = 1;
                break;
            case 0xF2:
                status_ = b;
                need_ = 2;
                break;
            case 0xF6: d->onTuneRequest(ts); break;
            default: break;  // 0xF4, 0xF5 undefined; 0xF7 without a message
        }
    }
}

}  // namespace zq

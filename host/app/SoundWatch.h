#pragma once
// Tells the person at the window, once each, that the program makes no sound: when it started without
// a JACK server (and plays into the null driver), and when the JACK server goes away while it runs.
// The terminal is not enough: a program started from the desktop has none.

#include <functional>
#include <memory>
#include <string>

#include "platform/avfoundation/AVAudioEngine.h"
#include "platform/foundation/RunLoop.h"

namespace zq {

class SoundWatch {
public:
    struct Notice {
        std::string caption, message;
        bool soundLost = false;  // the sound went while the program ran
    };
    using Show = std::function<void(const Notice&)>;

    static Notice noServerAtStart();
    static Notice serverGone();

    // `noServerAtStart`: the program started without its JACK server and makes no sound.
    SoundWatch(std::weak_ptr<av::AVAudioEngine> engine, bool noServerAtStart, Show show);
    ~SoundWatch();
    SoundWatch(const SoundWatch&) = delete;
    SoundWatch& operator=(const SoundWatch&) = delete;

    // Says the start's notice (when there is one) and looks at the engine's driver every second (main
    // run loop).
    void start();
    // One look: says that the server has gone, the first time the driver reports it lost.
    void look();

private:
    std::weak_ptr<av::AVAudioEngine> engine_;
    bool noServerAtStart_;
    Show show_;
    bool saidStart_ = false, saidGone_ = false;
    std::shared_ptr<fnd::Timer> timer_;
};

}  // namespace zq

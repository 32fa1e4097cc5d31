#pragma once
// The small interface between the audio engine and whatever takes its output: a JACK server, a file,
// or nothing. A driver calls the render callback on its own thread for slices of stereo frames.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audiotoolbox/CoreAudioTypes.h"
#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/foundation/Result.h"

namespace av {

class AudioDriver {
public:
    // Fills `frames` frames into `output` (two non-interleaved float buffers, left and right) for the
    // slice starting at `timeStamp.mSampleTime`. Runs on the driver's thread: no allocation, no lock,
    // no I/O.
    using RenderCallback =
        std::function<void(const au::AudioTimeStamp& timeStamp, AVAudioFrameCount frames, au::AudioBufferList& output)>;
    // A MIDI message that arrived for the coming slice, `frameOffset` frames into it. Called on the
    // driver's thread before the render callback of that slice; `bytes` is valid for the call only. A
    // driver may hand a crowded slice's surplus on in the following slices, at their first frame.
    using MIDIInputCallback =
        std::function<void(std::uint32_t frameOffset, const std::uint8_t* bytes, std::size_t length)>;

    virtual ~AudioDriver() = default;

    // "jack", "file" or "null".
    virtual std::string_view name() const = 0;
    // Connects to the device or opens the file; the rate and slice size are known afterwards.
    // Calling it again while open does nothing.
    virtual fnd::Result<void> open() = 0;
    // Starts calling `render` (opens first when needed).
    virtual fnd::Result<void> start(RenderCallback render) = 0;
    // Stops calling the render callback; returns once no call is in progress. The driver stays open.
    virtual void stop() = 0;
    // Stops and releases the device or finishes the file.
    virtual void close() = 0;
    virtual bool isRunning() const = 0;

    virtual double sampleRate() const = 0;
    // The largest slice the driver asks for.
    virtual AVAudioFrameCount maximumFramesPerSlice() const = 0;
    // Frames handed to the render callback since the driver was opened.
    virtual std::uint64_t framesRendered() const = 0;
    // Slices the device missed (over- or underruns) since the driver was opened.
    virtual std::uint64_t xrunCount() const { return 0; }
    // The device or server went away while the driver was open: nothing renders until it opens again.
    // Any thread.
    virtual bool deviceLost() const { return false; }

    // Set before `start`; drivers without MIDI input ignore it.
    void setMIDIInputCallback(MIDIInputCallback callback) { midiInput_ = std::move(callback); }

protected:
    MIDIInputCallback midiInput_;
};

enum class AudioDriverKind { jack, file, null };

struct AudioDriverOptions {
    double sampleRate = 48000;                 // file and null: the rate to run at (JACK's server sets its own)
    AVAudioFrameCount framesPerSlice = 512;    // file and null: slice size
    std::string clientName = "ZOV Quintara";   // jack: client name
    std::string serverName;                    // jack: server; empty = JACK_DEFAULT_SERVER or "default"
    bool autoConnect = false;                  // jack: connect the outputs to the system playback ports
    std::string filePath = "zq-output.wav";    // file: ".wav", ".aif" or ".aiff"
    bool filePathMadeUp = false;               // file: the name is the program's own (nothing there is replaced)
    double fileSeconds = 60;                   // file: length to render (bounded so a file never grows without end)
};

// "jack", "file" or "null" -> the kind; anything else is an error naming the choices.
fnd::Result<AudioDriverKind> audioDriverKindNamed(std::string_view name);
std::string_view audioDriverKindName(AudioDriverKind kind);
// The driver a program uses: the option when given, else ZQ_AUDIO_DRIVER when set, else jack. An
// unknown name is an error that begins "bad value for --driver: " or "bad value for ZQ_AUDIO_DRIVER: ".
fnd::Result<AudioDriverKind> chooseAudioDriver(std::string_view option);
std::unique_ptr<AudioDriver> makeAudioDriver(AudioDriverKind kind, const AudioDriverOptions& options = {});

}  // namespace av

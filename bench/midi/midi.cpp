// MIDI input: what decoding costs per message, and how long a note takes from another program to the
// instrument's output on a JACK server.
//
// BM_Decode: packets of mixed messages (notes with running status, controllers, program changes,
// clocks between data bytes) through the host's decoder into a delegate that only counts. Counter:
// ns_per_message.
//
// BM_NoteOnToInstrument: a private `jackd -d dummy` at 64-frame periods; an outside client sends
// note-ons at varying frame offsets to the MIDI service's input port. The service passes them on in the
// same cycle to the MIDI port of the JACK audio client that renders the instrument plug-in (found in the
// registry, as zq_render loads it), which schedules them at their frame before it renders, as the host's
// engine does; the host's connection still decodes them on the receive thread, where its forwarder
// leaves them alone. The onset is found in the instrument's output. Counters: same_period (share of
// notes that sounded in the period they were sent in), offset_error_frames (largest distance between the onset and the frame the note was sent
// at, for notes in the same period; the instrument's slower of its two attacks for a repeated note
// blurs the onset by some frames), late_periods (largest lateness in periods); and at the instrument's
// input, arrival_same_period and arrival_offset_error_frames. On a machine too busy for 64-frame
// periods (counter xruns) the server skips clients, which loses notes (lost) or shifts the frame clock.

#include <benchmark/benchmark.h>
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "host/midi/MIDIConnection.h"
#include "host/midi/MIDIInstrumentForwarder.h"
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfoundation/drivers/JackDriver.h"
#include "platform/avfoundation/jack/JackServer.h"
#include "platform/coremidi/JackMIDIBackend.h"
#include "platform/coremidi/MIDIDriver.h"
#include "platform/coremidi/MIDIServer.h"
#include "platform/coremidi/jack/JackTestClient.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "tools/render/Renderer.h"

namespace {

constexpr std::uint8_t kNote = 60;
constexpr float kOnsetLevel = 0.02f;

class CountingDelegate : public zq::MIDIMessageDelegate {
public:
    void onChannelMessage(zq::MIDITimeStamp, std::uint8_t, std::uint8_t d1, std::uint8_t, std::uint16_t) override {
        ++count;
        sum += d1;
    }
    void onSync(zq::MIDITimeStamp) override { ++count; }
    std::uint64_t count = 0;
    std::uint64_t sum = 0;
};

void BM_Decode(benchmark::State& state) {
    // 64 messages per packet: note on/off with running status, a controller, a program change, clocks.
    std::vector<std::uint8_t> bytes;
    std::size_t messages = 0;
    std::mt19937 random(7);
    while (messages < 64) {
        switch (random() % 4) {
            case 0:
                bytes.insert(bytes.end(), {0x90, std::uint8_t(random() % 128), 0x40, std::uint8_t(random() % 128), 0});
                messages += 2;
                break;
            case 1: bytes.insert(bytes.end(), {0xB0, 0x40, std::uint8_t(random() % 128)}); ++messages; break;
            case 2: bytes.insert(bytes.end(), {0xC3, std::uint8_t(random() % 128)}); ++messages; break;
            default: bytes.insert(bytes.end(), {0x80, 0x3C, 0xF8, 0x00}); messages += 2; break;
        }
    }
    cm::MIDIPacketListBuffer buffer(bytes.size() + 64);
    buffer.add(1, bytes.data(), bytes.size());
    const cm::MIDIPacket& packet = buffer.list()->packet[0];
    zq::MIDIMessageCallback callback;
    auto delegate = std::make_shared<CountingDelegate>();
    callback.setDelegate(delegate);
    for (auto _ : state) {
        callback.handleMIDIMessageCallback(packet);
        benchmark::DoNotOptimize(delegate->sum);
    }
    const double perPacket = double(messages);
    state.SetItemsProcessed(std::int64_t(state.iterations() * perPacket));
    state.counters["ns_per_message"] = benchmark::Counter(
        double(state.iterations()) * perPacket * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Decode);

// Where a time stamp falls in the current JACK period (the instrument renders that period next).
std::uint32_t periodOffset(jack_client_t* clock, zq::MIDITimeStamp ts) {
    jack_nframes_t start = 0;
    jack_time_t now = 0, next = 0;
    float period = 0;
    if (jack_get_cycle_times(clock, &start, &now, &next, &period) != 0 || next <= now) return 0;
    const auto micros = std::int64_t(ts / 1000) - zq::test::JackTestClient::jackToHost();
    const auto offset = std::llround(double(micros - std::int64_t(now)) * 64.0 / double(next - now));
    return std::uint32_t(std::clamp<long long>(offset, 0, 63));
}

void BM_NoteOnToInstrument(benchmark::State& state) {
    fnd::Log::setSink([](std::string_view) {});
    if (!std::getenv("ZQ_DOCUMENTS_ROOT")) {
        auto dir = std::filesystem::temp_directory_path() / "zq-bench-midi";
        std::filesystem::create_directories(dir);
        setenv("ZQ_DOCUMENTS_ROOT", dir.c_str(), 1);
    }
    zq::test::JackServer server(48000, 64);
    if (!server.ready()) {
        state.SkipWithError("jackd -d dummy did not start");
        return;
    }
    auto unit = zq::render::instantiate(
        au::AudioComponentDescription{au::fourCC("aumu"), au::fourCC("zqnt"), au::fourCC("RKVN"), 0, 0});
    if (!unit) {
        state.SkipWithError(("the instrument is not in the registry: " + unit.error().description).c_str());
        return;
    }
    au::AUAudioUnit& instrument = **unit;
    instrument.outputBusses()[0].setFormat(au::AUAudioFormat::standard(48000, 2));
    instrument.setMaximumFramesToRender(64);
    if (!instrument.allocateRenderResources()) {
        state.SkipWithError("the instrument could not allocate");
        return;
    }
    fnd::MainQueue::drain();

    zq::test::JackTestClient outside(server.name(), "keyboard", true, false);
    cm::MIDIUseDriver(cm::MIDIDriverKind::jack, {server.name()});
    zq::MIDIConnection connection("org.zq.bench");
    jack_client_t* clock = outside.jack();
    connection.setDelegate(std::make_shared<zq::MIDIInstrumentForwarder>(
        instrument.scheduleMIDIEventBlock(), [clock](zq::MIDITimeStamp ts) { return periodOffset(clock, ts); }));
    connection._initialize();

    // The instrument, rendered by a JACK audio client; onsets found in its output.
    std::atomic<std::int64_t> onsetFrame{-1};
    std::atomic<bool> armed{false};
    av::AudioDriverOptions options;
    options.serverName = server.name();
    options.clientName = "zq-bench-instrument";
    av::JackDriver audio(options);
    const au::AURenderBlock& render = instrument.renderBlock();
    std::atomic<bool> calibrate{false};
    std::atomic<std::int64_t> calibrationCycle{-1};
    std::atomic<float> cyclePeak{0};
    const au::AUScheduleMIDIEventBlock& schedule = instrument.scheduleMIDIEventBlock();
    // Frames are counted as the instrument's client renders them: on a machine too busy for the
    // server, its frame clock jumps over skipped cycles. A note reached the instrument in the cycle it
    // was sent in when the keyboard client (which the server runs first) had not run again.
    std::atomic<std::int64_t> rendered{0};
    std::atomic<std::int64_t> arrivalCycle{-1}, arrivalOffset{-1}, arrivalCount{-1};
    audio.setMIDIInputCallback([&](std::uint32_t offset, const std::uint8_t* bytes, std::size_t length) {
        if (length == 0 || bytes[0] < 0x80 || bytes[0] > 0xF0) return;
        if (length == 3 && (bytes[0] & 0xF0) == 0x90 && bytes[2] != 0) {
            arrivalOffset.store(offset);
            arrivalCount.store(std::int64_t(outside.processCount()));
            arrivalCycle.store(rendered.load());
        }
        schedule(au::AUEventSampleTimeImmediate + au::AUEventSampleTime(offset), 0, length, bytes);
    });
    audio.start([&](const au::AudioTimeStamp& ts, av::AVAudioFrameCount frames, au::AudioBufferList& out) {
        const std::int64_t first = rendered.load();
        rendered.store(first + frames);
        if (calibrate.exchange(false)) {
            // The instrument's own onset: a note scheduled at the first frame of this cycle.
            static const std::uint8_t on[3] = {0x90, kNote, 0x64};
            schedule(au::AUEventSampleTimeImmediate, 0, 3, on);
            calibrationCycle.store(first);
        }
        au::AudioUnitRenderActionFlags flags = 0;
        render(&flags, &ts, frames, 0, &out, nullptr);
        const auto* left = static_cast<const float*>(out.mBuffers[0].mData);
        float p = 0;
        for (av::AVAudioFrameCount i = 0; i < frames; ++i) p = std::max(p, std::fabs(left[i]));
        cyclePeak.store(p);
        // Notes start over a faint tail (see `quiet`): the onset is the first sample above a level ten
        // times the tail's, so it is the same frame of the attack for every note.
        if (!armed.load(std::memory_order_acquire)) return;
        for (av::AVAudioFrameCount i = 0; i < frames; ++i) {
            if (std::fabs(left[i]) > kOnsetLevel) {
                onsetFrame.store(first + i, std::memory_order_release);
                armed.store(false, std::memory_order_release);
                break;
            }
        }
    });

    // Wire the graph: keyboard -> our input port -> the instrument's client, which the server then runs
    // after the MIDI service in each cycle.
    cm::MIDIEndpointRef keys = 0;
    for (int tries = 0; tries < 500 && keys == 0; ++tries) {
        fnd::MainQueue::drain();
        connection.refreshInputs();
        for (const auto& e : *connection.inputs())
            if (e->name == outside.outName()) keys = e->object;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (keys == 0) {
        state.SkipWithError("the keyboard did not appear as a MIDI source");
        return;
    }
    auto* jackMIDI = dynamic_cast<cm::JackMIDIBackend*>(cm::MIDIServer::shared().backend());
    if (jackMIDI == nullptr) {
        state.SkipWithError("the MIDI service does not run on JACK");
        return;
    }
    jackMIDI->setInputRenderer(audio.clientName() + ":" + av::JackDriver::kMIDIPortName);
    connection.connectInput(keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Between notes: the note ends and the output falls to a tenth of the onset level (for 20 ms in a
    // row, 3 s at most).
    auto quiet = [&] {
        outside.send({0x80, kNote, 0x00}, 0);
        outside.send({0xB0, 0x78, 0x00}, 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int silent = 0;
        while (silent < 20 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            silent = cyclePeak.load() < kOnsetLevel / 10 ? silent + 1 : 0;
        }
    };
    quiet();
    auto ownOnsetNow = [&]() -> std::int64_t {
        onsetFrame = -1;
        armed = true;
        calibrate = true;
        for (int i = 0; i < 2000 && onsetFrame.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        armed = false;
        const std::int64_t frames = onsetFrame.load() < 0 ? -1 : onsetFrame.load() - calibrationCycle.load();
        quiet();
        return frames;
    };
    // The instrument alternates between two attacks for a repeated note: each note is compared with the
    // calibration note of its turn.
    const std::int64_t ownOnset[2] = {ownOnsetNow(), ownOnsetNow()};
    if (ownOnset[0] < 0 || ownOnset[1] < 0) {
        state.SkipWithError("the instrument did not sound");
        return;
    }

    std::mt19937 random(11);
    int notes = 0, samePeriod = 0, lost = 0, turn = 0, arrived = 0, arrivedSamePeriod = 0;
    double worstOffsetError = 0, worstLate = 0, worstArrivalOffsetError = 0;
    for (auto _ : state) {
        const std::uint32_t offset = random() % 64;
        const std::uint8_t note = kNote;
        onsetFrame = -1;
        arrivalCycle = -1;
        arrivalCount = -1;
        armed = true;
        outside.send({0x90, note, 0x64}, offset);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (onsetFrame.load() < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        armed = false;
        // Cycles of the keyboard client between sending and arrival: 0 is the same period.
        const std::int64_t lateCycles =
            arrivalCycle.load() < 0 ? -1 : arrivalCount.load() - std::int64_t(outside.lastSendCount());
        if (lateCycles >= 0) {
            ++arrived;
            if (lateCycles == 0) {
                ++arrivedSamePeriod;
                worstArrivalOffsetError =
                    std::max(worstArrivalOffsetError, std::fabs(double(arrivalOffset.load()) - double(offset)));
            }
        }
        if (onsetFrame.load() < 0 || lateCycles < 0) {
            ++lost;
            quiet();
            continue;
        }
        // The instrument's own onset delay is taken off: what is left is where in the arrival cycle the
        // note started sounding.
        const std::int64_t startedAt = onsetFrame.load() - ownOnset[turn] - arrivalCycle.load();
        turn = 1 - turn;
        ++notes;
        if (std::getenv("ZQ_BENCH_VERBOSE"))
            std::fprintf(stderr, "sent at offset %u, %lld cycles late, sounded at frame %lld of its cycle\n", offset,
                         static_cast<long long>(lateCycles), static_cast<long long>(startedAt));
        worstLate = std::max(worstLate, double(lateCycles));
        if (lateCycles == 0) {
            ++samePeriod;
            worstOffsetError = std::max(worstOffsetError, std::fabs(double(startedAt) - double(offset)));
        }
        quiet();
        fnd::MainQueue::drain();
    }
    state.counters["same_period"] = notes > 0 ? double(samePeriod) / notes : 0;
    state.counters["offset_error_frames"] = worstOffsetError;
    state.counters["late_periods"] = worstLate;
    state.counters["lost"] = lost;
    state.counters["arrival_same_period"] = arrived > 0 ? double(arrivedSamePeriod) / arrived : 0;
    state.counters["arrival_offset_error_frames"] = worstArrivalOffsetError;
    state.counters["xruns"] = double(audio.xrunCount());
    state.counters["instrument_onset_frames"] = double(std::max(ownOnset[0], ownOnset[1]));
    audio.stop();
    connection.close();
    audio.close();
    cm::MIDIServer::shared().use(nullptr);
    instrument.deallocateRenderResources();
    fnd::MainQueue::drain();
}
BENCHMARK(BM_NoteOnToInstrument)->Iterations(24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The 60 Hz tick (played notes to animations, the player's progress, end of piece) and the player's
// controls: random piece, play, pause, speed, stop, seek.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "extension/controllers/AudioUnitViewController.h"
#include "extension/panel/AnimatedNote.h"
#include "platform/audiotoolbox/MusicSequence.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "shared/midi/FileMemory.h"
#include "shared/midi/Globals.h"

namespace zq {

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Why the player cannot take the MIDI file (empty when it can): more than the memory allowed for a file,
// or what the reader found wrong, in words ("could not be read: no header chunk").
std::string unreadableMIDIFile(const fnd::URL& url) {
    if (auto why = midiFileMemoryRefusal(url.path())) return "is not read: " + *why;
    au::MusicSequence probe;
    au::NewMusicSequence(&probe);
    std::string reason;
    const au::OSStatus status = au::MusicSequenceFileLoad(probe, url, au::kMusicSequenceFile_MIDIType, 0, &reason);
    au::DisposeMusicSequence(probe);
    if (status == au::noErr) return {};
    return "could not be read: " + (reason.empty() ? fmt::format("the reader's status {}", status) : reason);
}

}  // namespace

void AudioUnitViewController::monitorTick() {
    auto unit = audioUnit();
    if (!unit || unit->shouldBypassEffect()) return;
    auto& monitor = unit->monitor();
    if (!isViewLoaded() || !isViewVisible(view().get())) {
        if (monitor.hasInput()) monitor.popMonitoring();
        return;
    }
    counter += 1;
    const bool overlayShown = noteAnimationView && !noteAnimationView->isHidden();
    // Drain the monitor inside one block on its queue, so no posting interleaves. An empty monitor
    // (the idle case) costs no trip to its queue's thread.
    std::vector<AUMIDIMonitor::EventPtr> events;
    if (monitor.hasInput()) monitor.queue().sync([&] {
        while (true) {
            AUMIDIMonitor::EventPtr event;
            AUMIDIMonitor::removeFirstInput(monitor, event);
            if (!event) break;
            events.push_back(std::move(event));
        }
    });
    for (const auto& event : events) {
        if (!overlayShown || event->length() < 3) continue;
        const std::uint8_t* d = event->data();
        const std::uint8_t status = d[0], data1 = d[1], data2 = d[2];
        if ((status & 0xF0) != 0x90 || data2 == 0) continue;
        if (data1 < 128) {
            auto note = std::make_shared<AnimatedNote>();
            note->channel = status & 0x0F;
            note->noteNumber = data1;
            note->velocity = AnimatedNote::velocityOf(data2);
            note->setup(0, 1, 30, 0.009f, EnumEasing::EASING_easeOutQuad);
            noteAnimationView->baseClass->animators->add(std::move(note));
        }
        noteAnimationView->setNeedsDisplay();
    }
    if (overlayShown) {
        // The notes stay behind the models panel while it is open.
        if (mainView) {
            const CGRect covered = mainView->modelsPanelFrame();
            if (covered != noteAnimationView->coveredRect) {
                noteAnimationView->coveredRect = covered;
                noteAnimationView->setNeedsDisplay();
            }
        }
        // Only an overlay with running notes changes; an empty one (the last note ended in an earlier
        // frame) stays as it was drawn, and so does the panel under it.
        const bool running = noteAnimationView->baseClass->animators->getCount() > 0;
        noteAnimationView->baseClass->animators->animate();
        if (running) noteAnimationView->setNeedsDisplay();
    }
    auto& player = unit->sequencer();
    const double rate = player.samplerate() > 0 ? player.samplerate() : 48000.0;
    updateProgress(static_cast<double>(player.getCurrentPositionInSamples()) / rate, player.getDurationInSeconds());
    // However the player came to stop or play (the Stop button, the end of a piece, the host's media
    // keys, a piece the host plays), the play controls show it, so one tap on them does what they show.
    const auto host = player.stopped() ? hostPiece() : std::nullopt;
    const bool playing = !player.stopped() || (host && host->playing);
    if (mainView && mainView->baseClass->isPlaying != playing) updatePlayButton();
}

void AudioUnitViewController::updateProgress(double position, double duration) {
    auto unit = audioUnit();
    if (!unit) return;
    double progress = 0;
    if (duration > 0) {
        progress = position / duration;
        if (progress != lastProgress || std::isnan(progress) || std::isnan(lastProgress)) {
            lastProgress = progress;
        } else if (progress > 1.0) {
            // The position stands still past the last event: the piece is over.
            if (autoplay) {
                std::weak_ptr<AudioUnitViewController> weak = std::static_pointer_cast<AudioUnitViewController>(weak_from_this().lock());
                if (autoplayTimer_) autoplayTimer_->invalidate();
                autoplayTimer_ = fnd::Timer::scheduledTimer(1.0, false, [weak](fnd::Timer&) { (void)weak.lock(); });
            }
            sequencerComplete();
            return;
        }
    }
    auto& player = unit->sequencer();
    // While the unit's player is stopped, a piece the host plays or holds paused is what the controls show.
    const auto host = player.stopped() && (counter % 6 == 0) ? hostPiece() : std::nullopt;
    if (host) progress = host->progress;
    // The slider shows where the player is, also once it stopped (Stop, the host's media keys, a lost
    // server: back at the beginning); a slider held by the user is left alone.
    if (counter % 6 == 0 && sliderProgress) sliderProgress->setValue(static_cast<float>(progress));
    if (player.stopped() && !(host && host->playing)) return;
    if (counter % 60 == 0 && mainView) {
        mainView->baseClass->progress = static_cast<double>(static_cast<float>(progress));
        mainView->setNeedsDisplay();
    }
}

std::optional<AudioUnitViewController::HostPiece> AudioUnitViewController::hostPiece() {
    auto unit = audioUnit();
    if (!unit) return std::nullopt;
    const auto reply = unit->callHost({{"operation", std::string("hostPiece")}});
    if (!reply) return std::nullopt;
    const auto state = reply->find("state");
    const std::string said = state != reply->end() && state->second.string() ? *state->second.string() : std::string();
    if (said != "playing" && said != "paused") return std::nullopt;
    const auto progress = reply->find("progress");
    const double value = progress != reply->end() ? progress->second.asDouble().value_or(0) : 0;
    return HostPiece{said == "playing", std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0};
}

void AudioUnitViewController::callHostPlayer(const char* operation, double value) {
    if (auto unit = audioUnit()) unit->callHost({{"operation", std::string(operation)}, {"value", value}});
}

void AudioUnitViewController::sequencerComplete() {
    auto unit = audioUnit();
    if (!unit) return;
    safeprint("sequencer complete");
    unit->sequencer().stop();
    unit->soundsOff();
    updatePlayButton();
    if (noteAnimationView) {
        noteAnimationView->baseClass->animators->reset();
        noteAnimationView->setNeedsDisplay();
    }
    playRandomFile();
}

void AudioUnitViewController::updatePlayButton() {
    auto unit = audioUnit();
    if (!unit || !buttonPlay) return;
    bool stopped = unit->sequencer().stopped();
    if (stopped) {
        const auto host = hostPiece();
        stopped = !(host && host->playing);
    }
    buttonPlay->setImage(image(stopped ? "Play Icon" : "Pause Icon"), ui::UIControl::normal);
    if (mainView) {
        mainView->baseClass->isPlaying = !stopped;
        mainView->setNeedsDisplay();
    }
}

void AudioUnitViewController::playRandomFile() {
    // Only playable entries take part: files whose extension reads "MID". Choosing among them
    // directly keeps the choice uniform and ends even when the collection holds none.
    std::vector<std::string> playable;
    auto& files = fnd::FileManager::defaultManager();
    for (const auto& entry : filelist) {
        const auto url = fnd::URL::fileURL(resourcesPath + "/MIDI/Classical Piano/" + entry);
        bool isDirectory = false;
        if (files.fileExists(url.path(), &isDirectory) && isDirectory) continue;
        if (upper(url.pathExtension()) != "MID") continue;
        playable.push_back(entry);
    }
    if (playable.empty()) {
        safeprint("AudioUnitViewController::playRandomFile() : WARNING: The collection holds no MIDI file to play.");
        showInfo("There is no MIDI file to play in the collection.");
        return;
    }
    std::size_t index = 0;
    if (randomIndex) {
        index = randomIndex(playable.size()) % playable.size();
    } else {
        static thread_local std::mt19937 engine{std::random_device{}()};
        index = std::uniform_int_distribution<std::size_t>(0, playable.size() - 1)(engine);
    }
    safeprint(playable[index]);
    loadFile(fnd::URL::fileURL(resourcesPath + "/MIDI/Classical Piano/" + playable[index]).path());
}

bool AudioUnitViewController::loadFile(const std::string& file, bool chosen) {
    auto unit = audioUnit();
    if (!unit) {
        fnd::Log::writeLine("AudioUnitViewController::loadFile() : MIDIWARNING: The Audio unit is not initialized.");
        return false;
    }
    const auto url = fnd::URL::fileURL(file);
    // Read once before the player gives up what it plays: a file it cannot take is said in words.
    if (const std::string problem = unreadableMIDIFile(url); !problem.empty()) {
        fnd::Log::writeLine("AudioUnitViewController::loadFile() : ERROR: The MIDI file '" + file + "' " + problem + ".");
        alert("FILE NOT OPENED", "The file '" + url.lastPathComponent() + "' " + problem + ".");
        return false;
    }
    auto& player = unit->sequencer();
    // One piece at a time: the host's own piece ends.
    callHostPlayer(chosen ? "instrumentOpens" : "instrumentPlays");
    player.stop();
    unit->soundsOff();
    player.loadMIDIFile(url, true);
    unit->updateParameters();
    unit->setCurrentSampletime(0);
    player.start(0);
    lastProgress = 0;
    updatePlayButton();
    return true;
}

void AudioUnitViewController::onZOVQuintaraViewOption(int address, float value) {
    auto unit = audioUnit();
    switch (address) {
        case 1128:
            if (!unit) return;
            playRandomFile();
            unit->continueSequencer();
            updatePlayButton();
            break;
        case 1129:
            if (!unit) return;
            // The ring shows the host's piece while the unit's player is stopped: it pauses that one.
            if (const auto host = unit->sequencer().stopped() ? hostPiece() : std::nullopt; host && host->playing)
                callHostPlayer("pauseHostPiece");
            else
                unit->sequencer().pause();
            updatePlayButton();
            break;
        case 1130: {
            if (!unit) return;
            const float factor = 2.0f * value;
            double tempo = static_cast<double>(factor);
            if (!(tempo >= 0.1)) tempo = 0.1;  // also a value that is not a number
            if (tempo > 10) tempo = 10;
            unit->sequencer().setTempoFactor(tempo);
            break;
        }
        case 2000:
            performSegue("showPresets", this);
            break;
        default:
            break;
    }
}

void AudioUnitViewController::onButtonPlay(ui::UIControl* /*sender*/) {
    auto unit = audioUnit();
    if (!unit) return;
    // The host's piece, playing or paused, while the unit's player is stopped: play pauses or goes on with it.
    if (unit->sequencer().stopped()) {
        if (const auto host = hostPiece()) {
            callHostPlayer(host->playing ? "pauseHostPiece" : "continueHostPiece");
            updatePlayButton();
            return;
        }
    }
    if (!unit->sequencer().currentFile()) return;
    if (unit->sequencer().stopped()) {
        callHostPlayer("instrumentPlays");
        unit->continueSequencer();
    } else {
        unit->sequencer().pause();
    }
    updatePlayButton();
}

void AudioUnitViewController::onButtonStop(ui::UIControl* /*sender*/) {
    auto unit = audioUnit();
    if (!unit) return;
    // Whichever piece plays: the host's too.
    if (unit->sequencer().stopped() && hostPiece()) callHostPlayer("stopHostPiece");
    if (!unit->sequencer().currentFile()) {
        updatePlayButton();
        return;
    }
    unit->sequencer().stop();
    unit->soundsOff();
    updatePlayButton();
}

void AudioUnitViewController::onSliderProgress(ui::UISlider* sender) {
    auto unit = audioUnit();
    if (!unit || !sender) return;
    if (unit->sequencer().stopped() && hostPiece()) {
        callHostPlayer("seekHostPiece", static_cast<double>(sender->value()));
        return;
    }
    unit->sequencer().seekToPosition(static_cast<double>(sender->value()));
}

}  // namespace zq

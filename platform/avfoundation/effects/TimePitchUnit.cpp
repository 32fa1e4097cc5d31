/*
 * Changes speed and pitch by pulling input at its own pace and passing it through a Rubber Band
 * stretcher. The render block picks a path for each slice: the base class's block when nothing is
 * to be changed, the effect is bypassed or there is no stretcher, and renderStretched otherwise.
 * prepare creates the stretcher for one sample rate and channel count, parametersChanged hands it
 * the ratios, and unprepare destroys it. Input time is counted separately from output time, since
 * the two advance at different speeds.
 */
#include "platform/avfoundation/effects/TimePitchUnit.h"

#include <algorithm>
#include <cmath>

#include <rubberband/rubberband-c.h>

#include "platform/foundation/SharedLibrary.h"

namespace av {

namespace {
// Ends the loop when the stretcher still lacks output after many pulls. At rate 32, a slice of 512
// frames needs about 16384 input frames, or 32 pulls of 512.
constexpr int kMostPullsPerSlice = 64;

// One list serves both to declare the function pointers and to bind them, so a function added here
// is covered in both places.
#define ZQ_RUBBERBAND_FUNCTIONS(X)                                                                           \
    X(rubberband_new) X(rubberband_delete) X(rubberband_reset) X(rubberband_set_time_ratio)                   \
    X(rubberband_set_pitch_scale) X(rubberband_get_start_delay) X(rubberband_set_phase_option)                \
    X(rubberband_get_samples_required) X(rubberband_set_max_process_size) X(rubberband_process)               \
    X(rubberband_available) X(rubberband_retrieve)
struct RubberBandFunctions {
    ZQ_RUBBERBAND_FUNCTIONS(ZQ_LIBRARY_FUNCTION)
};

const RubberBandFunctions* rubberBand() {
    // The library is loaded on the first call only. A null result is kept as well, so a failed
    // load is not tried again.
    static const RubberBandFunctions* const table = fnd::loadLibrary<RubberBandFunctions>(
        ZQ_SONAME_RUBBERBAND, "the time and pitch effect",
        [](fnd::SharedLibrary& lib, RubberBandFunctions& f) { ZQ_RUBBERBAND_FUNCTIONS(ZQ_BIND_LIBRARY_FUNCTION) });
    return table;
}
}  // namespace

// Rubber Band's real-time stretcher through the library's C functions.
class TimePitchUnit::Stretcher {
public:
    // Takes ownership of the state and deletes it in the destructor; copying is disabled because
    // two owners would delete it twice.
    Stretcher(const RubberBandFunctions& rb, RubberBandState state) : rb_(rb), state_(state) {}
    ~Stretcher() { rb_.rubberband_delete(state_); }
    Stretcher(const Stretcher&) = delete;
    Stretcher& operator=(const Stretcher&) = delete;

    std::size_t getStartDelay() const { return rb_.rubberband_get_start_delay(state_); }
    void setMaxProcessSize(std::uint32_t frames) { rb_.rubberband_set_max_process_size(state_, frames); }
    void reset() { rb_.rubberband_reset(state_); }
    void setTimeRatio(double ratio) { rb_.rubberband_set_time_ratio(state_, ratio); }
    void setPitchScale(double scale) { rb_.rubberband_set_pitch_scale(state_, scale); }
    void setPhaseOption(RubberBandOptions option) { rb_.rubberband_set_phase_option(state_, option); }
    std::size_t getSamplesRequired() const { return rb_.rubberband_get_samples_required(state_); }
    int available() const { return rb_.rubberband_available(state_); }
    void process(const float* const* in, std::uint32_t frames, bool final) {
        rb_.rubberband_process(state_, in, frames, final ? 1 : 0);
    }
    void retrieve(float* const* out, std::uint32_t frames) { rb_.rubberband_retrieve(state_, out, frames); }

private:
    const RubberBandFunctions& rb_;
    RubberBandState state_;
};

// value() goes by position in this list while parameterValue() goes by address: peak locking is
// value(3) but has address 6. Inserting an entry therefore shifts the indices used in
// parametersChanged.
TimePitchUnit::TimePitchUnit()
    : BuiltInEffectUnit({
          {kRate, "rate", "Rate", 1.0f / 32.0f, 32.0f, 1.0f, au::kAudioUnitParameterUnit_Rate},
          {kPitch, "pitch", "Pitch", -2400.0f, 2400.0f, 0.0f, au::kAudioUnitParameterUnit_Cents},
          {kOverlap, "overlap", "Overlap", 3.0f, 32.0f, 8.0f, au::kAudioUnitParameterUnit_Generic},
          {kEnablePeakLocking, "enablePeakLocking", "Peak Locking", 0.0f, 1.0f, 1.0f, au::kAudioUnitParameterUnit_Boolean},
      }) {}

// Defined here, where Stretcher is a complete type, because the unique_ptr has to be able to
// delete it.
TimePitchUnit::~TimePitchUnit() = default;

double TimePitchUnit::latency() const {
    // At rate 1 and pitch 0 the input does not go through the stretcher, so its start delay does
    // not count.
    if (!stretcher_ || (parameterValue(kRate) == 1.0f && parameterValue(kPitch) == 0.0f)) return 0.0;
    return double(stretcher_->getStartDelay()) / renderSampleRate();
}

fnd::Result<void> TimePitchUnit::prepare(double sampleRate, std::uint32_t channels, std::uint32_t maximumFrames) {
    // This destroys the old stretcher, whereas stretcher_->reset() only clears its signal. A new
    // one is needed because the sample rate and channel count are fixed at creation.
    stretcher_.reset();
    if (const RubberBandFunctions* rb = rubberBand()) {
        const RubberBandOptions options = RubberBandOptionProcessRealTime | RubberBandOptionEngineFiner;
        RubberBandState state = rb->rubberband_new(unsigned(sampleRate), channels, options, 1.0, 1.0);
        if (state != nullptr) stretcher_ = std::make_unique<Stretcher>(*rb, state);
    }
    if (stretcher_) stretcher_->setMaxProcessSize(maximumFrames);
    maximumFrames_ = maximumFrames;
    // There are two input buffers, so channels must be 1 or 2. inputList_ keeps pointers into
    // them, which hold until the next prepare resizes them.
    for (auto& b : input_) b.assign(maximumFrames, 0.0f);
    inputList_.mNumberBuffers = channels;
    for (std::uint32_t c = 0; c < channels; ++c) {
        inputList_.mBuffers[c].mNumberChannels = 1;
        inputList_.mBuffers[c].mData = input_[c].data();
        inputList_.mBuffers[c].mDataByteSize = maximumFrames * sizeof(float);
    }
    return {};
}

void TimePitchUnit::unprepare() { stretcher_.reset(); }

void TimePitchUnit::resetDSP() {
    if (stretcher_) stretcher_->reset();
    inputSampleTime_ = 0;
    wasIdentity_ = true;
}

void TimePitchUnit::parametersChanged() {
    const float rate = value(0), cents = value(1);
    // Worked out before the check for a stretcher, so the flag is right without the library too.
    identity_ = rate == 1.0f && cents == 0.0f;
    if (!stretcher_) return;
    // The stretcher wants output length over input length, the inverse of the rate: rate 2 gives
    // 0.5. For the pitch, 1200 cents give a scale of 2 and -1200 give 0.5.
    stretcher_->setTimeRatio(1.0 / double(rate));
    stretcher_->setPitchScale(std::pow(2.0, double(cents) / 1200.0));
    stretcher_->setPhaseOption(value(3) >= 0.5f ? RubberBandOptionPhaseLaminar : RubberBandOptionPhaseIndependent);
}

void TimePitchUnit::process(float* const*, std::uint32_t, std::uint32_t) {}  // the identity

au::AUInternalRenderBlock TimePitchUnit::internalRenderBlock() {
    baseBlock_ = BuiltInEffectUnit::internalRenderBlock();
    return [this](au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* timestamp,
                  au::AUAudioFrameCount frames, au::NSInteger bus, au::AudioBufferList* output,
                  const au::AURenderEvent* events, const au::AURenderPullInputBlock& pull) {
        // The events are applied before the path is chosen, and the base block below gets a null
        // list so that it does not apply them again. The block captures this, so the unit must
        // outlive it.
        applyParameterEvents(events);
        if (identity_ || shouldBypassEffect() || !stretcher_) {
            if (!wasIdentity_ && stretcher_) stretcher_->reset();  // a later stretch starts clean
            wasIdentity_ = true;
            return baseBlock_(flags, timestamp, frames, bus, output, nullptr, pull);
        }
        wasIdentity_ = false;
        return renderStretched(flags, timestamp, frames, output, events, pull);
    };
}

au::OSStatus TimePitchUnit::renderStretched(au::AudioUnitRenderActionFlags* flags, const au::AudioTimeStamp* timestamp,
                                        au::AUAudioFrameCount frames, au::AudioBufferList* output,
                                        const au::AURenderEvent*, const au::AURenderPullInputBlock& pull) {
    if (!pull) return au::kAudioUnitErr_NoConnection;
    const std::uint32_t channels = renderChannelCount();
    if (output->mNumberBuffers != channels || !stretcher_) return au::kAudioUnitErr_FormatNotSupported;
    if (frames > maximumFrames_) return au::kAudioUnitErr_TooManyFramesToProcess;
    for (std::uint32_t c = 0; c < channels; ++c) {
        if (output->mBuffers[c].mData == nullptr) return au::kAudioUnitErr_FormatNotSupported;
    }
    const float* in[2] = {input_[0].data(), channels > 1 ? input_[1].data() : nullptr};
    for (int pulls = 0; stretcher_->available() < int(frames) && pulls < kMostPullsPerSlice; ++pulls) {
        // What the stretcher asks for; when it asks for nothing yet has too little, a whole slice.
        const std::size_t required = stretcher_->getSamplesRequired();
        // A request larger than the buffers is met over several rounds: with 2000 frames required
        // and room for 512, the loop pulls 512 and asks again.
        const auto want = std::uint32_t(required == 0 ? maximumFrames_ : std::min<std::size_t>(required, maximumFrames_));
        for (std::uint32_t c = 0; c < channels; ++c) inputList_.mBuffers[c].mDataByteSize = want * sizeof(float);
        au::AudioTimeStamp ts = timestamp != nullptr ? *timestamp : au::AudioTimeStamp{};
        // The input has its own clock: at rate 2, a slice of 512 output frames moves it on by
        // about 1024 frames, so the caller's sample time would not fit.
        ts.mSampleTime = inputSampleTime_;
        ts.mFlags |= au::kAudioTimeStampSampleTimeValid;
        au::AudioUnitRenderActionFlags pullFlags = 0;
        // On an error the input time stays put, so the next slice asks for the same frames again.
        // The pull's flags are kept local and do not reach the caller.
        if (const au::OSStatus status = pull(&pullFlags, &ts, want, 0, &inputList_); status != au::noErr) return status;
        inputSampleTime_ += want;
        stretcher_->process(in, want, false);
    }
    float* out[2] = {static_cast<float*>(output->mBuffers[0].mData),
                     channels > 1 ? static_cast<float*>(output->mBuffers[1].mData) : nullptr};
    // Output beyond this slice stays in the stretcher for the next one. The lower bound keeps a
    // negative count from turning into a huge unsigned number.
    const auto ready = std::uint32_t(std::clamp(stretcher_->available(), 0, int(frames)));
    if (ready > 0) stretcher_->retrieve(out, ready);
    // Before the stretcher has caught up (its start-up latency), the rest is silence.
    for (std::uint32_t c = 0; c < channels; ++c) std::fill(out[c] + ready, out[c] + frames, 0.0f);
    // Stretched output can sound even when the current input is silent, so a silence flag already
    // set must not survive.
    if (flags != nullptr) *flags &= ~au::kAudioUnitRenderAction_OutputIsSilence;
    return au::noErr;
}

}  // namespace av

/*
 * Moves a float from a source to a destination over a number of frames, shaped by an easing curve.
 * setUpPass stores the pass and picks the curve; the repeating timer of start(), or a direct
 * caller, then runs animate(), which takes one step and reports through callbacks. _frames is both
 * length and state: below zero no pass is active, and at zero the next animate() lands on the
 * destination at once. A looped animator swaps its ends and goes on; otherwise the closing call
 * drops the timer and then tells onFinished.
 */
#include "shared/ui/Animator.h"

#include <array>
#include <cmath>

#include "platform/foundation/RunLoop.h"

namespace zq {
namespace {

// All curve arithmetic is single precision, with pi rounded toward zero.
constexpr float kPi = 3.1415925f;
constexpr float kTwoPi = 6.283185f;
// Sets how far the Back curves overshoot: with 1.70158 the dip below the start is about 10% of the
// change.
constexpr float kBackS = 1.70158f;
constexpr float kBackS1 = 2.70158f;
constexpr float kBackInOutS = 2.5949094f;   // 1.70158 * 1.525
constexpr float kBackInOutS1 = 3.5949094f;

// Progress as a fraction; d must not be zero. animate() ensures that, since it evaluates a curve
// only while _step < _frames.
float ratio(std::int64_t t, std::int64_t d) { return static_cast<float>(t) / static_cast<float>(d); }
float pow2(float x) { return std::pow(2.0f, x); }

// The In and Out shapes over x = t/d: 0 at x = 0, 1 at x = 1.
float inQuad(float x) { return x * x; }
float outQuad(float x) { return -x * (x - 2.0f); }
float inCubic(float x) { return x * x * x; }
float outCubic(float x) {
    const float u = x - 1.0f;
    return u * u * u + 1.0f;
}
float inQuart(float x) { return x * x * x * x; }
float outQuart(float x) {
    const float u = x - 1.0f;
    return 1.0f - u * u * u * u;
}
float inQuint(float x) { return x * x * x * x * x; }
float outQuint(float x) {
    const float u = x - 1.0f;
    return u * u * u * u * u + 1.0f;
}
float inSine(float x) { return 1.0f - std::cos(x * (kPi / 2.0f)); }
float outSine(float x) { return std::sin(x * (kPi / 2.0f)); }
// Gives 2^-10, about 0.001, at x = 0 instead of 0, and outExpo misses 1 by the same amount at x =
// 1. The Expo methods therefore handle their end points separately.
float inExpo(float x) { return pow2(10.0f * (x - 1.0f)); }
float outExpo(float x) { return 1.0f - pow2(-10.0f * x); }
// x must not exceed 1, or the root is taken of a negative number. Example: x = 0.6 gives 1 -
// sqrt(0.64) = 0.2.
float inCirc(float x) { return 1.0f - std::sqrt(1.0f - x * x); }
float outCirc(float x) {
    const float u = x - 1.0f;
    return std::sqrt(1.0f - u * u);
}
// Negative until x reaches about 0.63, so the value first moves away from the destination; outBack
// mirrors this and rises above 1 before settling.
float inBack(float x) { return x * x * (kBackS1 * x - kBackS); }
float outBack(float x) {
    const float u = x - 1.0f;
    return u * u * (kBackS1 * u + kBackS) + 1.0f;
}
float bounce(float x) {
    if (x < 1.0f / 2.75f) return 7.5625f * x * x;
    if (x < 2.0f / 2.75f) {
        x -= 1.5f / 2.75f;
        return 7.5625f * x * x + 0.75f;
    }
    if (x < 2.5f / 2.75f) {
        x -= 2.25f / 2.75f;
        return 7.5625f * x * x + 0.9375f;
    }
    x -= 2.625f / 2.75f;
    return 7.5625f * x * x + 0.984375f;
}

// First half along the In shape, second half along the Out shape, split at the real half.
template <float (*In)(float), float (*Out)(float)>
float inOut(std::int64_t t, float b, float c, std::int64_t d) {
    // y runs from 0 to 2. With d = 5, step 2 gives 0.8 (first half) and step 3 gives 1.2 (second
    // half); an integer d / 2 would move the split.
    const float y = static_cast<float>(t) / (0.5f * static_cast<float>(d));
    if (y < 1.0f) return c / 2.0f * In(y) + b;
    return c / 2.0f * Out(y - 1.0f) + c / 2.0f + b;
}

}  // namespace

Animator::Animator() : _action(&Animator::easeNone) {}

Animator::Animator(float sourceValue, float destinationValue, std::int64_t frames, float interval, EnumEasing type)
    : Animator() {
    setUpPass(sourceValue, destinationValue, frames, interval, type);
}

Animator::~Animator() {
    // A tick of an unshared animator holds a bare this, so the timer must not outlive the object.
    if (_timer) _timer->invalidate();
}

// Looks the curve up by the raw enum value, so the table order must match the enum and the values
// must lie in 0 to 41. After easeNone each family takes four places: In, Out, InOut, OutIn.
// Example: 7 selects easeInOutCubic.
Animator::Curve Animator::curveOf(EnumEasing type) {
    static const std::array<Curve, 42> curves = {
        &Animator::easeNone,
        &Animator::easeInQuad, &Animator::easeOutQuad, &Animator::easeInOutQuad, &Animator::easeOutInQuad,
        &Animator::easeInCubic, &Animator::easeOutCubic, &Animator::easeInOutCubic, &Animator::easeOutInCubic,
        &Animator::easeInQuart, &Animator::easeOutQuart, &Animator::easeInOutQuart, &Animator::easeOutInQuart,
        &Animator::easeInQuint, &Animator::easeOutQuint, &Animator::easeInOutQuint, &Animator::easeOutInQuint,
        &Animator::easeInSine, &Animator::easeOutSine, &Animator::easeInOutSine, &Animator::easeOutInSine,
        &Animator::easeInExpo, &Animator::easeOutExpo, &Animator::easeInOutExpo, &Animator::easeOutInExpo,
        &Animator::easeInCirc, &Animator::easeOutCirc, &Animator::easeInOutCirc, &Animator::easeOutInCirc,
        &Animator::easeInElastic, &Animator::easeOutElastic, &Animator::easeInOutElastic, &Animator::easeOutInElastic,
        &Animator::easeInBack, &Animator::easeOutBack, &Animator::easeInOutBack, &Animator::easeOutInBack,
        &Animator::easeInBounce, &Animator::easeOutBounce, &Animator::easeInOutBounce, &Animator::easeOutInBounce,
        &Animator::easeNone,  // the last kind animates linearly
    };
    return curves[static_cast<std::size_t>(rawValue(type))];
}

// Set-up -------------------------------------------------------------------------------------

void Animator::setUpPass(float source, float destination, std::int64_t frames, float interval, EnumEasing type) {
    _source = source;
    _destination = destination;
    _value = _source;
    _amount = _destination - _source;
    _frames = frames;
    // Keeps the requested length before the clamps below; rewind() needs it because _frames is -1
    // once a pass has ended.
    _frameCount = frames;
    _step = 0;
    _interval = interval;
    _type = type;
    _action = curveOf(type);
    if (_frames < 0) _frames = 0;
    // Nothing to move: the next animate() closes the pass without evaluating a curve.
    if (_amount == 0.0f) _frames = 0;
}

void Animator::setup(float source, float destination, std::int64_t frames, float interval, EnumEasing type) {
    setUpPass(source, destination, frames, interval, type);
}

void Animator::reverse() { setUpPass(_destination, _source, _frames, _interval, _type); }

// Clears the pass and its timer, while looped and the callbacks stay set. With _frames at -1,
// animate() does nothing until a new pass is set up.
void Animator::reset() {
    stopTimer();
    _frameCount = 0;
    _source = 0;
    _value = 0;
    _destination = 0;
    _amount = 0;
    _frames = -1;
    _step = 0;
    _interval = 0.005f;
    _type = EnumEasing::EASING_easeNone;
    _action = curveOf(_type);
}

// Replays the same ends over the stored length, but linearly and with a 0.009 interval. A running
// timer keeps its old interval, since _interval is read in start().
void Animator::rewind() { setUpPass(_source, _destination, _frameCount, 0.009f, EnumEasing::EASING_easeNone); }

// Jumps to the destination without waiting for a timer. The first animate() reports the source and
// takes the single step, the second closes the pass or, when looped, sets up the way back. If both
// ends are equal and looped is off, the first call already closes it and the second returns at
// once.
void Animator::undo() {
    setUpPass(_source, _destination, 1, 0.009f, EnumEasing::EASING_easeNone);
    animate();
    animate();
}

// Takes effect from the next step at the current _step, so a change in mid-pass can make the value
// jump.
void Animator::setType(EnumEasing type) {
    _type = type;
    _action = curveOf(type);
}

void Animator::setInterval(float interval) { _interval = interval; }

float Animator::getDestinationValue() const { return _destination; }
float Animator::getSourceValue() const { return _source; }
float Animator::getValue() const { return _value; }
bool Animator::isFinished() const { return _frames < 0; }

// Frames -------------------------------------------------------------------------------------

void Animator::animate() {
    if (_frames < 0) return;
    if (_step < _frames) {
        // Reports the value before the step is taken. A linear pass from 0 to 1 in 4 frames
        // reports 0, 0.25, 0.5 and 0.75; the fifth call hands 1 to onFinished.
        if (onAnimation) {
            onAnimation(*this, _value);
            // The callback may have ended or replaced the pass; a pass without frames left takes no step.
            if (_step >= _frames) return;
        }
        _step += 1;
        _value = (this->*_action)(_step, _source, _amount, _frames);
        return;
    }
    // Sets the exact destination, which removes any rounding left by the curve.
    _value = _destination;
    if (looped) {
        if (onLoop) onLoop(*this);
        // Swapping the ends makes the loop run back and forth. The end value reaches onAnimation
        // as the first value of the next pass.
        setUpPass(_destination, _source, _frames, _interval, _type);
        return;
    }
    // The timer may hold the last reference to this animator; keep it alive to the end of the call.
    const auto keep = weak_from_this().lock();
    stopTimer();
    _step = 0;
    _frames = -1;
    looped = false;
    // Called last, after the state is cleared, so the callback can set up and start a new pass
    // without it being overwritten here.
    if (onFinished) onFinished(*this, _value);
}

// Schedules ticks without touching the pass, so an interrupted count goes on from _step. Dropping
// the old timer first prevents two timers from stepping the same animator.
void Animator::start() {
    stopTimer();
    std::function<void(fnd::Timer&)> tick;
    if (auto self = weak_from_this().lock()) {
        // The timer holds the animator until it is invalidated.
        tick = [self](fnd::Timer&) { self->animate(); };
    } else {
        // Not shared: the owner keeps it, and the destructor invalidates the timer.
        tick = [this](fnd::Timer&) { animate(); };
    }
    _timer = fnd::Timer::scheduledTimer(static_cast<double>(_interval), true, std::move(tick));
}

// Ends the pass where it is: _value stays at the last computed step and onFinished is not called.
void Animator::stop() {
    const auto keep = weak_from_this().lock();
    stopTimer();
    _step = 0;
    _frames = -1;
    looped = false;
}

void Animator::stopTimer() {
    // The member is emptied before invalidation, because releasing the tick may drop the last
    // reference to the animator, whose destructor also looks at _timer.
    if (auto timer = std::move(_timer)) {
        _timer.reset();
        timer->invalidate();
    }
}

// Curves -------------------------------------------------------------------------------------

float Animator::easeNone(std::int64_t t, float b, float c, std::int64_t d) {
    return b + (static_cast<float>(t) * c) / static_cast<float>(d);
}

#define ZQ_IN_OUT_CURVES(Family)                                                                 \
    float Animator::easeIn##Family(std::int64_t t, float b, float c, std::int64_t d) {           \
        return c * in##Family(ratio(t, d)) + b;                                                   \
    }                                                                                             \
    float Animator::easeOut##Family(std::int64_t t, float b, float c, std::int64_t d) {          \
        return c * out##Family(ratio(t, d)) + b;                                                  \
    }

// Out over the first half of the change, In over the second. Doubling t instead of halving d keeps
// odd lengths exact: with d = 5, step 2 becomes Out at 4 of 5 and step 3 becomes In at 1 of 5.
#define ZQ_OUT_IN_CURVE(Family)                                                                  \
    float Animator::easeOutIn##Family(std::int64_t t, float b, float c, std::int64_t d) {        \
        if (2 * t < d) return easeOut##Family(2 * t, b, c / 2.0f, d);                             \
        return easeIn##Family(2 * t - d, b + c / 2.0f, c / 2.0f, d);                              \
    }

// Expo, Elastic and Bounce are absent from this first list because their In and Out forms are
// written by hand below.
ZQ_IN_OUT_CURVES(Quad)
ZQ_IN_OUT_CURVES(Cubic)
ZQ_IN_OUT_CURVES(Quart)
ZQ_IN_OUT_CURVES(Quint)
ZQ_IN_OUT_CURVES(Sine)
ZQ_IN_OUT_CURVES(Circ)
ZQ_IN_OUT_CURVES(Back)

ZQ_OUT_IN_CURVE(Quad)
ZQ_OUT_IN_CURVE(Cubic)
ZQ_OUT_IN_CURVE(Quart)
ZQ_OUT_IN_CURVE(Quint)
ZQ_OUT_IN_CURVE(Sine)
ZQ_OUT_IN_CURVE(Expo)
ZQ_OUT_IN_CURVE(Circ)
ZQ_OUT_IN_CURVE(Elastic)
ZQ_OUT_IN_CURVE(Back)
ZQ_OUT_IN_CURVE(Bounce)

float Animator::easeInOutQuad(std::int64_t t, float b, float c, std::int64_t d) { return inOut<inQuad, outQuad>(t, b, c, d); }
float Animator::easeInOutCubic(std::int64_t t, float b, float c, std::int64_t d) { return inOut<inCubic, outCubic>(t, b, c, d); }
float Animator::easeInOutQuart(std::int64_t t, float b, float c, std::int64_t d) { return inOut<inQuart, outQuart>(t, b, c, d); }
float Animator::easeInOutQuint(std::int64_t t, float b, float c, std::int64_t d) { return inOut<inQuint, outQuint>(t, b, c, d); }
float Animator::easeInOutCirc(std::int64_t t, float b, float c, std::int64_t d) { return inOut<inCirc, outCirc>(t, b, c, d); }

// Closed form of the two joined halves: at t = d / 2 the cosine is 0, which gives b + c / 2.
float Animator::easeInOutSine(std::int64_t t, float b, float c, std::int64_t d) {
    return -c / 2.0f * (std::cos(kPi * static_cast<float>(t) / static_cast<float>(d)) - 1.0f) + b;
}

float Animator::easeInExpo(std::int64_t t, float b, float c, std::int64_t d) {
    if (t == 0) return b;
    return c * inExpo(ratio(t, d)) + b;
}

float Animator::easeOutExpo(std::int64_t t, float b, float c, std::int64_t d) {
    if (static_cast<float>(t) == static_cast<float>(d)) return b + c;
    return c * outExpo(ratio(t, d)) + b;
}

float Animator::easeInOutExpo(std::int64_t t, float b, float c, std::int64_t d) {
    if (t == 0) return b;
    if (static_cast<float>(t) == static_cast<float>(d)) return b + c;
    return inOut<inExpo, outExpo>(t, b, c, d);
}

// Elastic: amplitude c, period 0.3 d, phase shift a quarter period.
float Animator::easeInElastic(std::int64_t t, float b, float c, std::int64_t d) {
    if (t == 0) return b;
    const float x = ratio(t, d);
    if (x == 1.0f) return b + c;
    const float fd = static_cast<float>(d);
    const float p = fd * 0.3f;
    const float s = p / 4.0f;
    const float u = x - 1.0f;
    return -(c * pow2(10.0f * u) * std::sin((u * fd - s) * kTwoPi / p)) + b;
}

// The swing starts large and dies away around b + c. At x = 0.15 the sine is 1 and the value about
// b + 1.35 c, so callers must accept values beyond the destination.
float Animator::easeOutElastic(std::int64_t t, float b, float c, std::int64_t d) {
    if (t == 0) return b;
    const float x = ratio(t, d);
    if (x == 1.0f) return b + c;
    const float fd = static_cast<float>(d);
    const float p = fd * 0.3f;
    const float s = p / 4.0f;
    return c * pow2(-10.0f * x) * std::sin((x * fd - s) * kTwoPi / p) + c + b;
}

float Animator::easeInOutElastic(std::int64_t t, float b, float c, std::int64_t d) {
    if (t == 0) return b;
    const float fd = static_cast<float>(d);
    const float y = static_cast<float>(t) / (0.5f * fd);
    if (y == 2.0f) return b + c;
    // The period is stretched to 0.45 d. Both branches give b + c / 2 at w = 0, so the halves join
    // without a step.
    const float p = fd * (0.3f * 1.5f);
    const float s = p / 4.0f;
    const float w = y - 1.0f;
    if (y < 1.0f) return -0.5f * (c * pow2(10.0f * w) * std::sin((w * fd - s) * kTwoPi / p)) + b;
    return c * pow2(-10.0f * w) * std::sin((w * fd - s) * kTwoPi / p) * 0.5f + c + b;
}

// Does not use inOut: each half covers half the change, so the larger constant is needed to keep
// the overshoot near 10% of c.
float Animator::easeInOutBack(std::int64_t t, float b, float c, std::int64_t d) {
    const float y = static_cast<float>(t) / (0.5f * static_cast<float>(d));
    if (y < 1.0f) return c / 2.0f * (y * y * (kBackInOutS1 * y - kBackInOutS)) + b;
    const float w = y - 2.0f;
    return c / 2.0f * (w * w * (kBackInOutS1 * w + kBackInOutS) + 2.0f) + b;
}

float Animator::easeOutBounce(std::int64_t t, float b, float c, std::int64_t d) { return c * bounce(ratio(t, d)) + b; }

float Animator::easeInBounce(std::int64_t t, float b, float c, std::int64_t d) {
    // The Out bounce run backwards: at t = 0 it subtracts the full c and leaves b.
    return c - easeOutBounce(d - t, 0.0f, c, d) + b;
}

float Animator::easeInOutBounce(std::int64_t t, float b, float c, std::int64_t d) {
    if (static_cast<float>(t) < 0.5f * static_cast<float>(d)) return easeInBounce(2 * t, 0.0f, c, d) * 0.5f + b;
    // The halves run from zero and are scaled before b is added, so b is not halved. Example: t =
    // 7, d = 10 evaluates the bounce at 0.4, which is 0.91, and gives b + 0.955 c.
    return easeOutBounce(2 * t - d, 0.0f, c, d) * 0.5f + c * 0.5f + b;
}

}  // namespace zq

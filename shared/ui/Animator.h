#pragma once
// A float value tweened from a source to a destination over a number of frames along an easing
// curve. A frame is one call of animate(): from the animator's own repeating timer (start()) or
// from an outside clock such as an AnimatorStack.

#include <cstdint>
#include <functional>
#include <memory>

#include "shared/ui/EnumEasing.h"

namespace fnd {
class Timer;
}

namespace zq {

class Animator : public std::enable_shared_from_this<Animator> {
public:
    using ValueCallback = std::function<void(Animator&, float)>;
    using LoopCallback = std::function<void(Animator&)>;
    // A curve f(t, b, c, d): frame reached, start value, change, frames of the pass.
    using Curve = float (Animator::*)(std::int64_t, float, float, std::int64_t);

    Animator();
    Animator(float sourceValue, float destinationValue, std::int64_t frames, float interval, EnumEasing type);
    virtual ~Animator();
    Animator(const Animator&) = delete;
    Animator& operator=(const Animator&) = delete;

    // When true, the end of a pass turns the animation back the other way instead of ending it.
    bool looped = false;
    // Each frame, before its step, with the value before the step.
    ValueCallback onAnimation;
    // Once at the end of an unlooped pass, with the destination value.
    ValueCallback onFinished;
    // At each turn of a looped animation.
    LoopCallback onLoop;

    // Sets up a new pass; starts no timer and leaves `looped` and the callbacks alone.
    virtual void setup(float source, float destination, std::int64_t frames, float interval, EnumEasing type);
    // A new pass from the current destination back to the current source, same frames and curve.
    virtual void reverse();
    // Ends the pass at once: one frame report with the source value, then the end with the destination.
    virtual void undo();
    virtual float getDestinationValue() const;
    virtual float getSourceValue() const;
    virtual float getValue() const;
    // One frame.
    virtual void animate();
    virtual bool isFinished() const;
    // Advances on a repeating main-run-loop timer of the animator's interval. A running timer is
    // stopped first, so an animator never runs on two timers.
    virtual void start();
    // Stops the timer and ends the animation without any callback; the value stays.
    virtual void stop();
    // Restarts the pass from its source with the frame count of the last set-up, linearly.
    virtual void rewind();
    // Changes the curve; the pass goes on from its current step.
    virtual void setType(EnumEasing type);
    // Takes effect at the next start().
    virtual void setInterval(float interval);

    // The Back and Elastic curves, for callers that use them on their own.
    virtual float easeInElastic(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutElastic(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInOutElastic(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutInElastic(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInBack(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutBack(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInOutBack(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutInBack(std::int64_t t, float b, float c, std::int64_t d);

private:
    friend struct AnimatorInternals;
    friend class AnimatorStack;

    virtual float easeNone(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInQuad(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutQuad(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInOutQuad(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutInQuad(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInCubic(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutCubic(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInOutCubic(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutInCubic(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInQuart(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutQuart(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInOutQuart(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutInQuart(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInQuint(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutQuint(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInOutQuint(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutInQuint(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInSine(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutSine(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInOutSine(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutInSine(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInExpo(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutExpo(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInOutExpo(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutInExpo(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInCirc(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutCirc(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInOutCirc(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutInCirc(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInBounce(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutBounce(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeInOutBounce(std::int64_t t, float b, float c, std::int64_t d);
    virtual float easeOutInBounce(std::int64_t t, float b, float c, std::int64_t d);

    // Back to the state of a new animator: timer stopped, no pass, every value 0, the default interval
    // and the linear curve. `looped` and the callbacks stay. Nothing inside the animator needs it.
    virtual void reset();

    static Curve curveOf(EnumEasing type);
    void setUpPass(float source, float destination, std::int64_t frames, float interval, EnumEasing type);
    void stopTimer();

    std::int64_t _frameCount = 0;
    std::shared_ptr<fnd::Timer> _timer;
    float _source = 0;
    float _value = 0;
    float _destination = 0;
    float _amount = 0;
    std::int64_t _frames = -1;
    std::int64_t _step = 0;
    float _interval = 0.005f;
    Curve _action;
    EnumEasing _type = EnumEasing::EASING_easeNone;
    std::uint64_t _stackFrame = 0;  // the last stack frame that advanced it (finds repeated entries)
};

}  // namespace zq

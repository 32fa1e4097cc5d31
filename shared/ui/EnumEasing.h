/*
 * Ties easing curves to fixed integers and converts both ways: rawValue() is a plain cast, while
 * makeEnumEasing() tests the range before casting.
 */
#pragma once
// The 42 kinds of easing curve an animator can follow, numbered 0 to 41.

#include <cstdint>
#include <optional>

namespace zq {

// Apart from the first and last, values follow from position, so an insertion renumbers what comes
// after it. Each family takes four in the order In, Out, InOut, OutIn: Quad is 1 to 4, Bounce 37
// to 40.
enum class EnumEasing : std::int64_t {
    EASING_easeNone = 0,
    EASING_easeInQuad, EASING_easeOutQuad, EASING_easeInOutQuad, EASING_easeOutInQuad,
    EASING_easeInCubic, EASING_easeOutCubic, EASING_easeInOutCubic, EASING_easeOutInCubic,
    EASING_easeInQuart, EASING_easeOutQuart, EASING_easeInOutQuart, EASING_easeOutInQuart,
    EASING_easeInQuint, EASING_easeOutQuint, EASING_easeInOutQuint, EASING_easeOutInQuint,
    EASING_easeInSine, EASING_easeOutSine, EASING_easeInOutSine, EASING_easeOutInSine,
    EASING_easeInExpo, EASING_easeOutExpo, EASING_easeInOutExpo, EASING_easeOutInExpo,
    EASING_easeInCirc, EASING_easeOutCirc, EASING_easeInOutCirc, EASING_easeOutInCirc,
    EASING_easeInElastic, EASING_easeOutElastic, EASING_easeInOutElastic, EASING_easeOutInElastic,
    EASING_easeInBack, EASING_easeOutBack, EASING_easeInOutBack, EASING_easeOutInBack,
    EASING_easeInBounce, EASING_easeOutBounce, EASING_easeInOutBounce, EASING_easeOutInBounce,
    // Has a number of its own, one past easeOutInBounce (40), and is also the upper bound
    // makeEnumEasing() accepts.
    EASING_easeLast = 41,
};

constexpr std::int64_t rawValue(EnumEasing kind) { return static_cast<std::int64_t>(kind); }

// The kind with this raw value; none outside 0...41.
constexpr std::optional<EnumEasing> makeEnumEasing(std::int64_t raw) {
    if (raw < 0 || raw > rawValue(EnumEasing::EASING_easeLast)) return std::nullopt;
    return static_cast<EnumEasing>(raw);
}

}  // namespace zq

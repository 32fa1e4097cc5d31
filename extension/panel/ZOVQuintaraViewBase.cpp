/*
 * Computes where a design rectangle lands in a target, builds the preset velocity curves, and
 * holds the table of touch areas for landscape and portrait. The apply() that takes an instance
 * leaves scale and offset in the model, where touch handling uses them to turn view points back
 * into design units. storeHotspots() copies one orientation's rectangles from the table into the
 * model's fields. Scale, offset and hotspots together describe one layout, so they have to be
 * refreshed together when the orientation changes.
 */
#include "extension/panel/ZOVQuintaraViewBase.h"

#include <algorithm>
#include <cmath>

namespace zq {

namespace {

// The common steps of both `apply`s after the early returns: scale factors by behaviour, then the
// scaled rectangle centred in the target.
CGRect place(std::int64_t behavior, CGRect rect, CGRect target, CGSize& scale) {
    // Standardizing removes negative sizes, so the centring below works from the true top-left
    // corner.
    const CGRect r = rect.standardized();
    const CGRect t = target.standardized();
    CGFloat sx = std::abs(t.size.width / r.size.width);
    CGFloat sy = std::abs(t.size.height / r.size.height);
    // The cases are the raw values of the behaviours. For a 100 x 50 rectangle in a 300 x 100
    // target the factors are 3 and 2: aspectFit takes 2 and gives 200 x 100, aspectFill takes 3
    // and gives 300 x 150, stretch keeps both, and center stays at 100 x 50.
    switch (behavior) {
    case 0: sx = sy = std::min(sx, sy); break;
    case 1: sx = sy = (sx <= sy ? sy : sx); break;
    case 2: break;
    default: sx = sy = 1.0; break;
    }
    scale = {sx, sy};
    CGRect result = r;
    result.size.width *= sx;
    result.size.height *= sy;
    // Half of the leftover space goes on each side. In the same example aspectFit starts 50 to the
    // right of the target's edge, while aspectFill has -50 left over vertically and starts 25
    // above it.
    result.origin.x = t.origin.x + (t.size.width - result.size.width) * 0.5;
    result.origin.y = t.origin.y + (t.size.height - result.size.height) * 0.5;
    return result;
}

bool isZero(const CGRect& r) { return r == CGRect::zero(); }

}  // namespace

std::optional<ZOVQuintaraViewBaseResizingBehavior> makeResizingBehavior(std::int64_t raw) {
    // The range check comes before the cast, so -1 or 4 yields nullopt and not an enum value
    // without a name.
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<ZOVQuintaraViewBaseResizingBehavior>(raw);
}

std::optional<ZOVQuintaraViewBaseResizingBehavior0> makeResizingBehavior0(std::int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<ZOVQuintaraViewBaseResizingBehavior0>(raw);
}

// Discards the scale, so a placement made through this overload, such as the one in
// PluginFrameBase, leaves the panel's touch mapping untouched.
CGRect apply(ZOVQuintaraViewBaseResizingBehavior behavior, CGRect rect, CGRect target) {
    if (rect == target || isZero(target)) return rect;
    CGSize scale;
    return place(rawValue(behavior), rect, target, scale);
}

CGRect apply(ZOVQuintaraViewBaseResizingBehavior0 behavior, CGRect rect, CGRect target, ZOVQuintaraViewBase& instance) {
    // A zero target records nothing: the scale and offset of the previous placement remain in
    // force for touches.
    if (isZero(target)) return rect;
    if (rect == target) {
        // An equal target still has to be recorded, otherwise designPoint() would go on using the
        // values of an earlier, differently sized layout.
        instance.viewScale = {1.0, 1.0};
        instance.viewOffset = rect.origin;
        return rect;
    }
    CGSize scale;
    const CGRect result = place(rawValue(behavior), rect, target, scale);
    instance.viewScale = scale;
    // Touch handling subtracts this offset before dividing by the scale, so the two must come from
    // the same placement.
    instance.viewOffset = result.origin;
    return result;
}

// Fills all 128 handles with a curve rising from 0 to 1 and clears the selection marks. It reports
// nothing; press() tells the delegate afterwards.
void ZOVQuintaraViewBase::initVelocities(std::string_view mode) {
    for (int i = 0; i < 128; ++i) {
        const CGFloat x = CGFloat(i) / 127.0;
        // The straight line is the fallback, so "linear" and any unrecognised name end up here. At
        // handle 32, x is about 0.252: "quad" gives 0.063, "squar" 0.502, "quad2" 0.016 and
        // "squar2" 0.708.
        CGFloat v = x;
        if (mode == "quad") v = x * x;
        else if (mode == "squar") v = std::sqrt(x);
        else if (mode == "quad2") v = x * x * x;
        else if (mode == "squar2") v = std::sqrt(std::sqrt(x));
        valueHandle[i] = v;
        isHandleSelected[i] = false;
    }
}

void ZOVQuintaraViewBase::storeHotspots(bool landscape) {
    // Stores every row whatever its group, including areas of panels that are closed. Whether an
    // area can be hit is decided by the visibility flags in findHotspot(), not by its being empty.
    for (const HotspotRow& row : hotspotTable()) (this->*row.field).set(landscape ? row.landscape : row.portrait);
}

// The builders draw nothing, so the frame and resizing only matter for a transform nobody uses.
void ZOVQuintaraViewBase::drawSymbolHotspotsH(CGRect, ZOVQuintaraViewBaseResizingBehavior0) { storeHotspots(true); }
void ZOVQuintaraViewBase::drawSymbolHotspotsV(CGRect, ZOVQuintaraViewBaseResizingBehavior0) { storeHotspots(false); }

// The rows pair a model field with its name and its landscape and portrait rectangles. The names
// are keys: the dial and button tables, the hit-test lists and the comparisons in press() and
// release() use the same spelling, so a rename has to reach them all.
const std::array<HotspotRow, 43>& hotspotTable() {
    using B = ZOVQuintaraViewBase;
    using G = HotspotGroup;
    // The size must match the number of rows, because a missing one would be filled with a null
    // field that storeHotspots() then dereferences. The group does not settle hit-testing: "speed"
    // is tagged knob, yet it is in the list that stays live when the knobs are hidden.
    static const std::array<HotspotRow, 43> table = {{
        {&B::hotspotPresetsPath, "presets", CGRect(589, 254, 112, 28), CGRect(453, 358, 112, 28), G::everyPass},
        {&B::hotspotModelsPath, "models", CGRect(712, 254, 112, 28), CGRect(578, 358, 112, 28), G::everyPass},
        {&B::hotspotKeysPath, "keys", CGRect(0, 434, 1024, 280), CGRect(0, 472, 768, 280), G::everyPass},
        {&B::hotspotPlayerPath, "play", CGRect(112, 107, 100, 100), CGRect(335, 92, 100, 100), G::everyPass},
        {&B::hotspotCaptionPath, "caption", CGRect(291, 57, 662, 277), CGRect(53, 242, 662, 155), G::everyPass},
        {&B::hotspotVelocityPath, "velocity", CGRect(256, 463, 512, 128), CGRect(128, 648, 512, 128), G::velocity},
        {&B::hotspotButtonVelo1Path, "velo1", CGRect(239, 413, 41, 21), CGRect(111, 597, 41, 21), G::velocity},
        {&B::hotspotButtonVelo2Path, "velo2", CGRect(288, 413, 41, 21), CGRect(160, 597, 41, 21), G::velocity},
        {&B::hotspotButtonVelo3Path, "velo3", CGRect(336, 413, 41, 21), CGRect(208, 597, 41, 21), G::velocity},
        {&B::hotspotButtonClosePath, "close", CGRect(874, 372, 44, 44), CGRect(565, 416, 44, 44), G::knob},
        {&B::hotspotStringResonancePath, "strings", CGRect(122, 462, 100, 100), CGRect(274, 432, 100, 100), G::knob},
        {&B::hotspotBodyResonancePath, "body", CGRect(232, 463, 100, 100), CGRect(395, 432, 100, 100), G::knob},
        {&B::hotspotBrillancePath, "brillance", CGRect(353, 386, 100, 100), CGRect(220, 562, 100, 100), G::knob},
        {&B::hotspotTonePath, "tone", CGRect(458, 385, 100, 100), CGRect(334, 559, 100, 100), G::knob},
        {&B::hotspotBalancePath, "balance", CGRect(563, 386, 100, 100), CGRect(450, 559, 100, 100), G::knob},
        {&B::hotspotPanPath, "pan", CGRect(353, 530, 100, 100), CGRect(220, 703, 100, 100), G::knob},
        {&B::hotspotStereoPath, "stereo", CGRect(457, 530, 100, 100), CGRect(335, 706, 100, 100), G::knob},
        {&B::hotspotVolumePath, "volume", CGRect(563, 530, 100, 100), CGRect(450, 706, 100, 100), G::knob},
        {&B::hotspotDecayPath, "decay", CGRect(686, 463, 100, 100), CGRect(274, 838, 100, 100), G::knob},
        {&B::hotspotReleasePath, "release", CGRect(796, 463, 100, 100), CGRect(395, 838, 100, 100), G::knob},
        {&B::hotspotSpeedPath, "speed", CGRect(62, 57, 200, 200), CGRect(285, 42, 200, 200), G::knob},
        {&B::hotspotVelocityButtonPath, "velocityButton", CGRect(133, 589, 80, 58), CGRect(159, 430, 80, 77), G::knob},
        {&B::hotspotModel1Path, "model1", CGRect(168, 210, 167, 42), CGRect(42, 365, 167, 42), G::models},
        {&B::hotspotModel2Path, "model2", CGRect(341, 210, 167, 42), CGRect(215, 365, 167, 42), G::models},
        {&B::hotspotModel3Path, "model3", CGRect(513, 210, 167, 42), CGRect(387, 365, 167, 42), G::models},
        {&B::hotspotModel4Path, "model4", CGRect(684, 210, 167, 42), CGRect(558, 365, 167, 42), G::models},
        {&B::hotspotModel11Path, "model11", CGRect(168, 343, 167, 42), CGRect(42, 498, 167, 42), G::models},
        {&B::hotspotModel12Path, "model12", CGRect(341, 343, 167, 42), CGRect(215, 498, 167, 42), G::models},
        {&B::hotspotModel13Path, "model13", CGRect(513, 343, 167, 42), CGRect(387, 498, 167, 42), G::models},
        {&B::hotspotModel14Path, "model14", CGRect(684, 343, 167, 42), CGRect(558, 498, 167, 42), G::models},
        {&B::hotspotModel21Path, "model21", CGRect(168, 400, 167, 42), CGRect(42, 555, 167, 42), G::models},
        {&B::hotspotModel22Path, "model22", CGRect(341, 400, 167, 42), CGRect(215, 555, 167, 42), G::models},
        {&B::hotspotModel23Path, "model23", CGRect(513, 400, 167, 42), CGRect(387, 555, 167, 42), G::models},
        {&B::hotspotModel24Path, "model24", CGRect(684, 400, 167, 42), CGRect(558, 555, 167, 42), G::models},
        {&B::hotspotModel31Path, "model31", CGRect(168, 457, 167, 42), CGRect(42, 612, 167, 42), G::models},
        {&B::hotspotModel32Path, "model32", CGRect(341, 457, 167, 42), CGRect(215, 612, 167, 42), G::models},
        {&B::hotspotModel33Path, "model33", CGRect(513, 457, 167, 42), CGRect(387, 612, 167, 42), G::models},
        {&B::hotspotModel34Path, "model34", CGRect(684, 457, 167, 42), CGRect(558, 612, 167, 42), G::models},
        {&B::hotspotModel41Path, "model41", CGRect(168, 515, 167, 42), CGRect(42, 670, 167, 42), G::models},
        {&B::hotspotModel42Path, "model42", CGRect(341, 515, 167, 42), CGRect(215, 670, 167, 42), G::models},
        {&B::hotspotModel43Path, "model43", CGRect(513, 515, 167, 42), CGRect(387, 670, 167, 42), G::models},
        {&B::hotspotModel44Path, "model44", CGRect(684, 515, 167, 42), CGRect(558, 670, 167, 42), G::models},
        {&B::hotspotClosePath, "models close", CGRect(483, 122, 54, 54), CGRect(357, 277, 54, 54), G::models},
    }};
    // The array is built on the first call and lives until the program ends, so callers may keep
    // pointers to its rows.
    return table;
}

const HotspotRow* findHotspotRow(std::string_view name) {
    for (const HotspotRow& row : hotspotTable())
        if (name == row.name) return &row;
    // Matching is exact and case-sensitive, and an unknown name gives null.
    return nullptr;
}

}  // namespace zq

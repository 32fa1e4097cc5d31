/*
 * Turns touches on the instrument panel into changes of the drawing model and reports to the
 * delegate, and shows values pushed in from outside without reporting them back. A touch is mapped
 * to design units with the scale and offset held in the model and matched to a hotspot name; that
 * name then steers the press, the moves and the release. Knobs move relative to the value saved at
 * the press, while the velocity curve is painted at the absolute position. Hotspots start out
 * empty, so nothing can be hit before a drawing pass has stored them.
 */
#include "extension/panel/ZOVQuintaraView.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "shared/midi/Globals.h"

namespace zq {

namespace {

using B = ZOVQuintaraViewBase;

// What a knob or the speed ring drives: its value, its highlight, and its report.
struct Dial {
    std::string_view name;
    CGFloat B::*value;
    bool B::*active;
    int address;    // parameter address, or the option code for the speed ring
    // Picks the delegate method: true reports through onZOVQuintaraViewOption, false through
    // onZOVQuintaraViewParameter.
    bool isOption;
    double divisor; // design units of travel per half range
};

// Each name must equal a hotspot name in hotspotTable(), since findDial is called with
// hotspotMode. With the larger divisor the speed ring turns more slowly: 100 units straight up add
// 0.5 to a knob but only about 0.17 to the speed.
constexpr Dial kDials[] = {
    {"volume", &B::valueVolume, &B::isVolumeActive, 0, false, 100},
    {"pan", &B::valuePan, &B::isPanActive, 2, false, 100},
    {"brillance", &B::valueBrillance, &B::isBrillanceActive, 3, false, 100},
    {"tone", &B::valueTone, &B::isToneActive, 4, false, 100},
    {"decay", &B::valueDecay, &B::isDecayActive, 5, false, 100},
    {"release", &B::valueRelease, &B::isReleaseActive, 6, false, 100},
    {"stereo", &B::valueStereo, &B::isStereoActive, 8, false, 100},
    {"balance", &B::valueBalance, &B::isBalanceActive, 9, false, 100},
    {"body", &B::valueBodyResonance, &B::isBodyResonanceActive, 11, false, 100},
    {"strings", &B::valueStringResonance, &B::isStringResonanceActive, 13, false, 100},
    {"speed", &B::valueSpeed, &B::isSpeedActive, 1130, true, 300},
};

const Dial* findDial(std::string_view name) {
    for (const Dial& d : kDials)
        if (d.name == name) return &d;
    return nullptr;
}

// Buttons that light while pressed and go dark on release or cancel.
struct Button {
    std::string_view name;
    bool B::*active;
};
// Only the highlight is driven from here. What a button does is decided by name in press(), except
// for "close" and "models close", which act in release().
constexpr Button kButtons[] = {
    {"play", &B::isPlayerActive},
    {"presets", &B::isButtonPresetsActive},
    {"models", &B::isButtonModelsActive},
    {"models close", &B::isButtonModelsCloseActive},
    {"close", &B::isButtonPanelCloseActive},
    {"velocityButton", &B::isButtonVelocityActive},
};

const Button* findButton(std::string_view name) {
    for (const Button& b : kButtons)
        if (b.name == name) return &b;
    return nullptr;
}

// Knob fields that parameters show.
struct Shown {
    std::int64_t address;
    CGFloat B::*value;
};
// The speed ring has no entry, so setParameter() cannot move it. Address 7 is missing because
// setParameter() handles the model code separately.
constexpr Shown kShown[] = {
    {0, &B::valueVolume}, {2, &B::valuePan},    {3, &B::valueBrillance}, {4, &B::valueTone},
    {5, &B::valueDecay},  {6, &B::valueRelease}, {8, &B::valueStereo},    {9, &B::valueBalance},
    {11, &B::valueBodyResonance}, {13, &B::valueStringResonance},
};

// The model code of a model hotspot name ("model1"... "model4" base, "model11"... "model44" fusion), or 0.
int modelCode(std::string_view name) {
    // "models" and "models close" share the prefix but yield 0, because what follows it is not one
    // or two digits from 1 to 4.
    if (name.size() < 6 || name.substr(0, 5) != "model") return 0;
    const std::string_view digits = name.substr(5);
    // A base model is a multiple of ten, a fusion uses both digits: "model2" gives 20 and
    // "model23" gives 23. The lowest code is 10, which leaves 0 free to mean no model.
    if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '4') return (digits[0] - '0') * 10;
    if (digits.size() == 2 && digits[0] >= '1' && digits[0] <= '4' && digits[1] >= '1' && digits[1] <= '4')
        return (digits[0] - '0') * 10 + (digits[1] - '0');
    return 0;
}

// Hit-test order of each group.
constexpr std::string_view kModelsOrder[] = {
    "models close", "model1",  "model2",  "model3",  "model4",  "model11", "model12", "model13", "model14", "model21",
    "model22",      "model23", "model24", "model31", "model32", "model33", "model34", "model41", "model42", "model43",
    "model44"};
// Replaces the knob list while the curve is shown, so knobs under the curve cannot be hit.
// "velocityButton" and "close" stand in both lists to keep a way back.
constexpr std::string_view kVelocityOrder[] = {"velocity", "velo1", "velo2", "velo3", "velocityButton", "close"};
constexpr std::string_view kKnobOrder[] = {"close", "tone", "balance", "decay", "release", "strings",
                                           "body",  "pan",  "stereo",  "brillance", "volume", "velocityButton"};
constexpr std::string_view kKeysOrder[] = {"keys"};
// Smaller areas come before the larger ones that enclose them: "presets" and "models" lie inside
// "caption", and "play" lies inside "speed". With the order reversed the inner ones could not be
// hit.
constexpr std::string_view kAlwaysOrder[] = {"presets", "models", "caption", "play", "speed"};

}  // namespace

ZOVQuintaraView::ZOVQuintaraView(CGRect frame) : ui::UIControl(frame) { baseClass->initVelocities("squar"); }

void ZOVQuintaraView::setFocus(bool) { setNeedsDisplay(); }

void ZOVQuintaraView::setParameter(std::int64_t address, float value) {
    B& m = *baseClass;
    if (std::isfinite(value)) {
        // The bound keeps the cast to a 64-bit integer defined; a float beyond that range has no
        // valid conversion.
        if (address == 7) {
            // Every finite float of the parameter's range fits; larger magnitudes are no model code.
            if (std::fabs(value) < 9.0e18f) m.selectedModel = static_cast<std::int64_t>(std::trunc(value));
        } else if (address >= 1000 && address <= 1127) {
            updateHandle(address - 1000, value);
        } else {
            for (const Shown& s : kShown)
                if (s.address == address) m.*s.value = value;
        }
    }
    setNeedsDisplay();
}

void ZOVQuintaraView::setProgress(float value) {
    if (std::isfinite(value)) baseClass->progress = value;
    setNeedsDisplay();
}

void ZOVQuintaraView::setPlaying(bool value) {
    baseClass->isPlaying = value;
    setNeedsDisplay();
}

std::array<std::uint8_t, 128> ZOVQuintaraView::getVelocities() {
    for (int i = 0; i < 128; ++i) {
        // A curve pushed from outside may lie beyond 0...1; the bytes stay valid velocities.
        const double v = std::clamp(baseClass->valueHandle[i] * 127.0, 0.0, 127.0);
        // std::clamp passes NaN through, and converting NaN to an integer is undefined, hence the
        // separate test. A handle at 0.5 gives 63.5 and is stored as 63.
        velocities[i] = static_cast<std::uint8_t>(std::isnan(v) ? 0.0 : v);
    }
    return velocities;
}

void ZOVQuintaraView::setHandles(std::int64_t from, std::int64_t to, double value) {
    // Indexes beyond the handles change nothing between them: bring them to the first missing handle on
    // each side, so the walk stays short however far apart they lie.
    from = std::clamp<std::int64_t>(from, -1, 128);
    to = std::clamp<std::int64_t>(to, -1, 128);
    // Without this return the walk would start one past `to` and never meet it.
    if (from == to) return;
    const float v = static_cast<float>(value);
    const std::int64_t step = to < from ? -1 : 1;
    // Both ends are left out: from 10 to 6 sets 9, 8 and 7, and neighbouring indexes set nothing.
    // paintMove() relies on this and sets the end handle itself.
    for (std::int64_t i = from + step; i != to; i += step) {
        if (i < 0 || i > 127) continue;
        baseClass->valueHandle[i] = v;
        if (delegate) delegate->onZOVQuintaraViewParameter(static_cast<int>(1000 + i), v * 127.0f);
        setNeedsDisplay();
    }
}

void ZOVQuintaraView::updateHandle(std::int64_t index, float value) {
    if (index < 0 || index > 127 || !std::isfinite(value)) return;
    // The pushed value is on the 0 to 127 scale while handles hold 0 to 1, so 127 becomes 1.0. The
    // delegate is not called, which keeps a value coming from outside from being echoed back.
    baseClass->valueHandle[index] = double(value) / 127.0;
    setNeedsDisplay();
}

void ZOVQuintaraView::setHandle(std::int64_t index, float value) {
    if (index < 0 || index > 127) return;
    baseClass->valueHandle[index] = value;
    // The report uses the same 0 to 127 scale that updateHandle() accepts, so 0.5 goes out as
    // 63.5.
    if (delegate) delegate->onZOVQuintaraViewParameter(static_cast<int>(1000 + index), value * 127.0f);
    setNeedsDisplay();
}

namespace {

// A hit-test list: the rows of the hotspot map in the order they are tried.
template <std::size_t N>
std::array<const HotspotRow*, N> rowsOf(const std::string_view (&names)[N]) {
    // A name without a row would leave a null pointer here, and firstHit() dereferences each entry
    // unchecked. Every name in the order lists therefore needs a row in hotspotTable().
    std::array<const HotspotRow*, N> rows{};
    for (std::size_t i = 0; i < N; ++i) rows[i] = findHotspotRow(names[i]);
    return rows;
}

template <std::size_t N>
const HotspotRow* firstHit(const ZOVQuintaraViewBase& m, const std::array<const HotspotRow*, N>& rows, CGPoint p) {
    // The first match wins, so overlaps are settled by list order alone.
    for (const HotspotRow* row : rows)
        if ((m.*row->field).contains(p)) return row;
    return nullptr;
}

}  // namespace

void ZOVQuintaraView::findHotspot(CGPoint point) {
    // The lists are resolved once, on the first call. Keeping the pointers is valid because
    // hotspotTable() returns a static array.
    static const auto models = rowsOf(kModelsOrder);
    static const auto velocity = rowsOf(kVelocityOrder);
    static const auto knob = rowsOf(kKnobOrder);
    static const auto keys = rowsOf(kKeysOrder);
    static const auto always = rowsOf(kAlwaysOrder);
    const B& m = *baseClass;
    const HotspotRow* hit = nullptr;
    // An open models panel takes the whole surface: even the player and the buttons that are
    // otherwise live are not tried.
    if (m.isModelsVisible) {
        hit = firstHit(m, models, point);
    } else {
        // The curve is tested before the knobs because isPanelVisible can stay true beneath it;
        // "velocityButton" toggles only the curve flag. The keys can be hit only when both flags
        // are off.
        if (m.isVelocityVisible) hit = firstHit(m, velocity, point);
        else if (m.isPanelVisible) hit = firstHit(m, knob, point);
        else hit = firstHit(m, keys, point);
        // The buttons and the player are always live and win over what lies under them.
        if (const HotspotRow* top = firstHit(m, always, point)) hit = top;
    }
    hotspotMode = hit ? hit->name : "";
    debugprint(hotspotMode);
}

void ZOVQuintaraView::draw(const CGRect&) {
    if (isHidden()) return;
    const CGRect b = bounds();
    // A square view counts as landscape. modelsPanelFrame() repeats this comparison and must stay
    // in step with it.
    if (b.width() >= b.height()) baseClass->drawMainH(b, ZOVQuintaraViewBaseResizingBehavior0::aspectFit);
    else baseClass->drawMainV(b, ZOVQuintaraViewBaseResizingBehavior0::aspectFit);
}

CGPoint ZOVQuintaraView::designPoint(CGPoint p) const {
    const B& m = *baseClass;
    // Inverse of the placement recorded by the instance-taking apply(): with offset 100 and scale
    // 0.5, a view x of 150 is design x 100.
    return {(p.x - m.viewOffset.x) / m.viewScale.width, (p.y - m.viewOffset.y) / m.viewScale.height};
}

cg::CGRect ZOVQuintaraView::modelsPanelFrame() const {
    const B& m = *baseClass;
    if (!m.isModelsVisible) return cg::CGRect::null();
    // The panel's box in design units, as the drawing places it in either orientation.
    const bool landscape = bounds().width() >= bounds().height();
    // The portrait box is the landscape box moved by -126 and +155, the same shift that separates
    // the two rectangles of each models row in hotspotTable(). Moving the panel means changing
    // both places.
    const CGRect box = landscape ? CGRect(69, 87, 882, 593) : CGRect(-57, 242, 882, 593);
    return {box.minX() * m.viewScale.width + m.viewOffset.x, box.minY() * m.viewScale.height + m.viewOffset.y,
            box.width() * m.viewScale.width, box.height() * m.viewScale.height};
}

CGPoint ZOVQuintaraView::firstTouchInDesign(const ui::TouchSet& touches) const {
    // Reads the first touch without a check, so callers must rule out an empty set beforehand.
    return designPoint(touches.front()->location(this));
}

void ZOVQuintaraView::touchesBegan(const ui::TouchSet& touches, const ui::UIEvent*) {
    if (!delegate || touches.empty()) return;
    startLocation = firstTouchInDesign(touches);
    // Must run before press(), which acts on the name left in hotspotMode.
    findHotspot(startLocation);
    if (hotspotMode.empty()) {
        touchesLocked = false;
        return;
    }
    touchesLocked = true;
    press();
    setNeedsDisplay();
}

void ZOVQuintaraView::press() {
    B& m = *baseClass;
    const std::string_view h = hotspotMode;
    if (const Dial* d = findDial(h)) {
        // The value at touch-down is the base for the whole drag. touchesMoved() always offsets
        // from it, so rounding does not build up from one move to the next.
        savedValue = m.*d->value;
        m.*d->active = true;
        return;
    }
    if (const Button* b = findButton(h)) m.*b->active = true;
    if (h == "play") {
        // isPlaying is only read here, to choose between stop and play; it changes through
        // setPlaying().
        delegate->onZOVQuintaraViewOption(m.isPlaying ? 1129 : 1128, 0.0f);
    } else if (h == "presets") {
        delegate->onZOVQuintaraViewOption(2000, 1.0f);
    } else if (h == "models") {
        m.isModelsVisible = !m.isModelsVisible;
    } else if (h == "keys" || h == "caption") {
        m.isPanelVisible = !m.isPanelVisible;
        m.isVelocityVisible = false;
    } else if (h == "velocityButton") {
        m.isVelocityVisible = !m.isVelocityVisible;
    } else if (h == "velocity") {
        paintDown(startLocation);
    } else if (h == "velo1" || h == "velo2" || h == "velo3") {
        // The curve is replaced before the delegate is told, so a delegate that calls
        // getVelocities() during the report gets the new one.
        m.initVelocities(h == "velo1" ? "linear" : h == "velo2" ? "quad" : "squar");
        delegate->onZOVQuintaraViewVelocity();
    } else if (const int code = modelCode(h)) {
        m.selectedModel = code;
        delegate->onZOVQuintaraViewParameter(7, float(code));
    }
}

void ZOVQuintaraView::touchesMoved(const ui::TouchSet& touches, const ui::UIEvent*) {
    if (!delegate || hotspotMode.empty() || touches.empty()) return;
    B& m = *baseClass;
    const CGPoint p = firstTouchInDesign(touches);
    if (const Dial* d = findDial(hotspotMode)) {
        const double dx = (p.x - startLocation.x) / m.viewScale.width * scaler;
        const double dy = (p.y - startLocation.y) / m.viewScale.height * scaler;
        // Dragging up or right raises the value, since y grows downwards and delta is subtracted.
        // The scale factors cancel when both axes scale alike: from 0.3, moving up 40 units on a
        // knob gives delta = -40 * 0.5 / 100 = -0.2 and a value of 0.5.
        float delta = float(m.viewScale.width) * (float(dy - dx) * 0.5f / float(d->divisor));
        // std::clamp would let NaN through to the model and the delegate; taking it as no movement
        // keeps the saved value.
        if (std::isnan(delta)) delta = 0;
        delta = std::clamp(delta, -1.0f, 1.0f);
        const double value = std::clamp(savedValue - double(delta), 0.0, 1.0);
        m.*d->value = value;
        if (d->isOption) delegate->onZOVQuintaraViewOption(d->address, float(value));
        else delegate->onZOVQuintaraViewParameter(d->address, float(value));
    } else if (hotspotMode == "velocity") {
        paintMove(p);
    }
    setNeedsDisplay();
}

void ZOVQuintaraView::touchesEnded(const ui::TouchSet& touches, const ui::UIEvent* event) {
    if (!delegate) return;
    // Applies the final position first, while hotspotMode still names the target. release() needs
    // that name too, so it is cleared only afterwards.
    touchesMoved(touches, event);
    release();
    hotspotMode.clear();
    touchesLocked = false;
    setNeedsDisplay();
}

void ZOVQuintaraView::release() {
    B& m = *baseClass;
    const std::string_view h = hotspotMode;
    if (const Dial* d = findDial(h)) m.*d->active = false;
    if (const Button* b = findButton(h)) m.*b->active = false;
    if (h == "models close") {
        m.isModelsVisible = false;
    } else if (h == "close") {
        // Acts on release, not on press, and hides the curve together with the knobs.
        m.isPanelVisible = false;
        m.isVelocityVisible = false;
    } else if (h == "velocity") {
        m.isHandleSelected.fill(false);
        // Painted handles were reported one by one during the stroke; this single call marks the
        // curve as finished.
        delegate->onZOVQuintaraViewVelocity();
    }
}

// A cancelled touch takes back every highlight its press set, the painted handle's mark included; the
// values it already reported stay.
void ZOVQuintaraView::touchesCancelled(const ui::TouchSet&, const ui::UIEvent*) {
    B& m = *baseClass;
    touchesLocked = false;
    if (const Dial* d = findDial(hotspotMode)) m.*d->active = false;
    if (const Button* b = findButton(hotspotMode)) m.*b->active = false;
    if (hotspotMode == "velocity") m.isHandleSelected.fill(false);
    setNeedsDisplay();
}

namespace {
// Handle column and value of a point in the velocity area: 4 design units per handle from x = 2,
// value 1 at the top edge and 0 at the bottom.
double handleColumn(double x) { return std::clamp((x - 2.0) * 0.25, 0.0, 127.0); }
// The factor is 1/128, matching the 128-unit height of the velocity area, so y = 32 gives 0.75.
// Points above or below the area stick to 1 or 0.
double handleValue(double y) { return 1.0 - std::clamp(y * 0.0078125, 0.0, 1.0); }
}  // namespace

void ZOVQuintaraView::paintDown(CGPoint p) {
    B& m = *baseClass;
    const CGRect box = m.hotspotVelocityPath.rect;
    // A stroke begins at handle 1 at the lowest, even when touched at the left edge. Handle 0 is
    // reached by dragging, as paintMove() has no such floor.
    const std::int64_t i = std::max<std::int64_t>(1, std::int64_t(handleColumn(p.x - box.minX())));
    m.isHandleSelected.fill(false);
    m.isHandleSelected[i] = true;
    setHandle(i, float(handleValue(p.y - box.minY())));
    lastIndex = i;
}

void ZOVQuintaraView::paintMove(CGPoint p) {
    // A NaN coordinate would survive the clamping in handleColumn() and make the integer
    // conversion undefined.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
    B& m = *baseClass;
    const CGRect box = m.hotspotVelocityPath.rect;
    const std::int64_t i = std::int64_t(handleColumn(p.x - box.minX()));
    if (i != lastIndex) {
        m.isHandleSelected.fill(false);
        m.isHandleSelected[i] = true;
    }
    const double v = handleValue(p.y - box.minY());
    // A fast drag skips columns, so the gap back to the previous one is filled with the new value.
    // Going from 10 to 14 sets 13, 12 and 11 here, then 14 below. lastIndex may be updated only
    // after this call.
    setHandles(i, lastIndex, v);
    setHandle(i, float(v));
    lastIndex = i;
}

}  // namespace zq

#pragma once
// The instrument panel's drawing model: every value the panel shows, its colours and flags, the
// hotspot rectangles the last drawing pass laid out, the velocity curve and the scale of the last
// full-panel drawing. The panel control owns one and writes it; the drawing only reads it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extension/panel/PanelTypes.h"
#include "platform/foundation/Bundle.h"

namespace zq {

class ZOVQuintaraViewBase;

// How a design box is placed into a target rectangle.
enum class ZOVQuintaraViewBaseResizingBehavior : std::int64_t { aspectFit = 0, aspectFill = 1, stretch = 2, center = 3 };
// The same, for the full-panel drawings, which also record the scale in the model.
enum class ZOVQuintaraViewBaseResizingBehavior0 : std::int64_t { aspectFit = 0, aspectFill = 1, stretch = 2, center = 3 };

std::optional<ZOVQuintaraViewBaseResizingBehavior> makeResizingBehavior(std::int64_t rawValue);
std::optional<ZOVQuintaraViewBaseResizingBehavior0> makeResizingBehavior0(std::int64_t rawValue);
inline std::int64_t rawValue(ZOVQuintaraViewBaseResizingBehavior b) { return static_cast<std::int64_t>(b); }
inline std::int64_t rawValue(ZOVQuintaraViewBaseResizingBehavior0 b) { return static_cast<std::int64_t>(b); }

// Places `rect` into `target`; never writes the model.
CGRect apply(ZOVQuintaraViewBaseResizingBehavior behavior, CGRect rect, CGRect target);
// Places `rect` into `target` and records the scale and the centring offset in `instance`. A target
// equal to `rect` records scale 1 and no offset (a panel drawn at its design size after another size
// must not keep the old scale); a zero target records nothing.
CGRect apply(ZOVQuintaraViewBaseResizingBehavior0 behavior, CGRect rect, CGRect target, ZOVQuintaraViewBase& instance);

// Which panel's visibility decides whether a hotspot can be hit.
enum class HotspotGroup { everyPass, velocity, knob, models };

class ZOVQuintaraViewBase {
public:
    ZOVQuintaraViewBase() = default;
    virtual ~ZOVQuintaraViewBase() = default;

    // Colours (the four model colours, colorHotspots and colorTransparent are never replaced).
    const UIColor colorDravenel{0.605, 0.736, 0.001, 1.0};
    const UIColor colorTollaven{0.943, 0.012, 0.756, 1.0};
    const UIColor colorCalvoran{0.1, 0.672, 0.645, 1.0};
    const UIColor colorQuintara{0.643, 0.273, 0.999, 1.0};
    UIColor colorWhite{1.0, 1.0, 1.0, 1.0};
    UIColor colorBlack{0.0, 0.0, 0.0, 1.0};
    UIColor colorEmphasize{0.643, 0.273, 0.999, 1.0};
    UIColor gradientColor{0.179, 0.179, 0.179, 1.0};
    UIColor colorHotspots{0.608, 0.8, 0.32, 0.11};
    const UIColor colorTransparent{0.0, 0.0, 0.0, 0.0};

    // Visibility.
    bool isModelsVisible = false;
    bool isPanelVisible = false;
    bool isPlayerVisible = true;
    bool isLabelVisible = false;
    bool isIndicatorsVisible = false;
    bool isVelocityVisible = false;

    // Highlights while a control is touched, and the player's state.
    bool isToneActive = false;
    bool isBalanceActive = false;
    bool isDecayActive = false;
    bool isReleaseActive = false;
    bool isStringResonanceActive = false;
    bool isBodyResonanceActive = false;
    bool isPanActive = false;
    bool isStereoActive = false;
    bool isBrillanceActive = false;
    bool isVolumeActive = false;
    bool isButtonVelocityActive = false;
    bool isButtonModelsCloseActive = false;
    bool isButtonPanelCloseActive = false;
    bool isButtonModelsActive = false;
    bool isButtonPresetsActive = false;
    bool isSpeedActive = false;
    bool isPlayerActive = false;
    bool isPlaying = false;

    // Control values, 0...1.
    CGFloat valueSpeed = 0.5;
    CGFloat valueTone = 0.5;
    CGFloat valueBalance = 0.5;
    CGFloat valueDecay = 0.5;
    CGFloat valueRelease = 0.5;
    CGFloat valueStringResonance = 0.5;
    CGFloat valueBodyResonance = 0.5;
    CGFloat valuePan = 0.5;
    CGFloat valueStereo = 0.5;
    CGFloat valueBrillance = 0.5;
    CGFloat valueVolume = 0.8;
    CGFloat valueLeft = 0.0;
    CGFloat valueRight = 0.0;
    CGFloat progress = 1.0;

    // Hotspots in design units, stored by the hotspot builders.
    Hotspot hotspotPresetsPath;
    Hotspot hotspotModelsPath;
    Hotspot hotspotButtonClosePath;
    Hotspot hotspotTonePath;
    Hotspot hotspotBalancePath;
    Hotspot hotspotDecayPath;
    Hotspot hotspotReleasePath;
    Hotspot hotspotStringResonancePath;
    Hotspot hotspotBodyResonancePath;
    Hotspot hotspotPanPath;
    Hotspot hotspotStereoPath;
    Hotspot hotspotBrillancePath;
    Hotspot hotspotVolumePath;
    Hotspot hotspotPlayerPath;
    Hotspot hotspotSpeedPath;
    Hotspot hotspotKeysPath;
    Hotspot hotspotCaptionPath;
    Hotspot hotspotVelocityPath;
    Hotspot hotspotVelocityButtonPath;
    Hotspot hotspotButtonVelo1Path;
    Hotspot hotspotButtonVelo2Path;
    Hotspot hotspotButtonVelo3Path;
    Hotspot hotspotModel1Path;
    Hotspot hotspotModel2Path;
    Hotspot hotspotModel3Path;
    Hotspot hotspotModel4Path;
    Hotspot hotspotModel11Path;
    Hotspot hotspotModel12Path;
    Hotspot hotspotModel13Path;
    Hotspot hotspotModel14Path;
    Hotspot hotspotModel21Path;
    Hotspot hotspotModel22Path;
    Hotspot hotspotModel23Path;
    Hotspot hotspotModel24Path;
    Hotspot hotspotModel31Path;
    Hotspot hotspotModel32Path;
    Hotspot hotspotModel33Path;
    Hotspot hotspotModel34Path;
    Hotspot hotspotModel41Path;
    Hotspot hotspotModel42Path;
    Hotspot hotspotModel43Path;
    Hotspot hotspotModel44Path;
    Hotspot hotspotClosePath;

    // The piano model as parameter 7 codes it (10...40 base models, 11...44 the fusion grid).
    std::int64_t selectedModel = 1;
    // The velocity curve: one value 0...1 per incoming velocity, and the handle under the finger.
    std::array<bool, 128> isHandleSelected{};
    std::array<CGFloat, 128> valueHandle = filled(0.5);
    // View points per design unit of the last full-panel drawing, and where its design origin landed
    // in the view; touches are converted back with both.
    CGSize viewScale{1.0, 1.0};
    CGPoint viewOffset{0.0, 0.0};

    // Fills the curve with a preset shape ("linear", "quad", "squar", "quad2", "squar2"; anything
    // else is linear) and clears the selection marks.
    virtual void initVelocities(std::string_view mode);
    // The bundle whose Resources hold the panel's picture; null: the bundle of the module the panel
    // code is linked into.
    static void setResourceBundle(std::shared_ptr<const fnd::Bundle> bundle);

    float getScalingFactor() const { return static_cast<float>(viewScale.width); }

    // The whole panel, landscape (design space 1024 x 768) and portrait (768 x 1024), into `frame`.
    virtual void drawMainH(CGRect frame, ZOVQuintaraViewBaseResizingBehavior0 resizing);
    virtual void drawMainV(CGRect frame, ZOVQuintaraViewBaseResizingBehavior0 resizing);
    // Symbols, each drawn from its own design box into `frame`.
    virtual void drawSymbolKnobUni(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing, CGFloat value, bool active,
                                   const std::string& label);
    virtual void drawSymbolKnobBiDi(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing, CGFloat value, bool active,
                                    const std::string& label);
    // The player draws its 100 x 100 box at the current origin; frame, resizing and playing are unused
    // (the glyph follows `isPlaying` and `progress`).
    virtual void drawSymbolPlay(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing, bool active, bool playing,
                                CGFloat value);
    virtual void drawSymbolButtonClose(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing, bool isActive);
    virtual void drawSymbolModels(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing);
    virtual void drawSymbolVelocity(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing);
    virtual void drawSymbolHandles(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing);

    // Store the 43 hotspot rectangles of the orientation. The rectangles are constants of the
    // orientation, so all of them are stored on every pass; the hit test decides by the panels'
    // visibility which ones can be hit.
    virtual void drawSymbolHotspotsH(CGRect frame, ZOVQuintaraViewBaseResizingBehavior0 resizing);
    virtual void drawSymbolHotspotsV(CGRect frame, ZOVQuintaraViewBaseResizingBehavior0 resizing);

private:
    static std::array<CGFloat, 128> filled(CGFloat v) {
        std::array<CGFloat, 128> a{};
        a.fill(v);
        return a;
    }
    void storeHotspots(bool landscape);
    void drawMain(CGRect frame, ZOVQuintaraViewBaseResizingBehavior0 resizing, bool landscape);
    void drawKnob(CGRect frame, ZOVQuintaraViewBaseResizingBehavior resizing, CGFloat value, bool active,
                  const std::string& label, bool bipolar);
};

// One row of the hotspot map: the field, the name the hit test gives, the rectangles in both
// orientations and the group.
struct HotspotRow {
    Hotspot ZOVQuintaraViewBase::*field;
    const char* name;
    CGRect landscape;
    CGRect portrait;
    HotspotGroup group;
};
const std::array<HotspotRow, 43>& hotspotTable();
const HotspotRow* findHotspotRow(std::string_view name);

// Design spaces of the two orientations.
inline constexpr CGRect kDesignLandscape{{0, 0}, {1024, 768}};
inline constexpr CGRect kDesignPortrait{{0, 0}, {768, 1024}};

}  // namespace zq

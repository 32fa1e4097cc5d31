#pragma once
// Helpers of the panel's tests: a delegate that records its calls, a panel drawn into a recording
// context, and touches delivered as the platform delivers them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "extension/panel/ZOVQuintaraView.h"
#include "platform/coregraphics/UIImage.h"
#include "platform/foundation/Bundle.h"
#include "platform/coregraphics/RecordingContext.h"
#include "platform/uikit/UIEvent.h"

namespace zq::test {

struct DelegateCall {
    enum Kind { parameter, option, velocity } kind;
    int address = 0;
    float value = 0;
    bool operator==(const DelegateCall&) const = default;
};

inline DelegateCall param(int a, float v) { return {DelegateCall::parameter, a, v}; }
inline DelegateCall option(int a, float v) { return {DelegateCall::option, a, v}; }
inline DelegateCall curve() { return {DelegateCall::velocity, 0, 0}; }

inline std::ostream& operator<<(std::ostream& os, const DelegateCall& c) {
    const char* k = c.kind == DelegateCall::parameter ? "parameter" : c.kind == DelegateCall::option ? "option" : "velocity";
    return os << k << "(" << c.address << ", " << c.value << ")";
}

class RecordingDelegate : public ZOVQuintaraViewDelegate {
public:
    void onZOVQuintaraViewParameter(int address, float value) override { calls.push_back(param(address, value)); }
    void onZOVQuintaraViewOption(int address, float value) override { calls.push_back(option(address, value)); }
    void onZOVQuintaraViewVelocity() override { calls.push_back(curve()); }
    std::vector<DelegateCall> calls;
};

// A panel of the given size with a recording delegate; `draw()` runs one draw pass into a recording
// context, as the platform's display step would.
struct Panel {
    explicit Panel(CGFloat width = 1024, CGFloat height = 768)
        : view(std::make_shared<ZOVQuintaraView>(CGRect(0, 0, width, height))) {
        view->delegate = &delegate;
    }
    ~Panel() { view->delegate = nullptr; }

    ZOVQuintaraViewBase& model() { return *view->baseClass; }

    cg::RecordingContext& draw() {
        context = std::make_unique<cg::RecordingContext>();
        cg::GraphicsContextScope scope(*context);
        view->draw(view->bounds());
        return *context;
    }

    // Touches at points of the view (view points, not design units).
    void down(CGPoint p) { view->touchesBegan(ui::touchAt(*view, p), nullptr); }
    void move(CGPoint p) { view->touchesMoved(ui::touchAt(*view, p), nullptr); }
    void up(CGPoint p) { view->touchesEnded(ui::touchAt(*view, p), nullptr); }
    void cancel(CGPoint p) { view->touchesCancelled(ui::touchAt(*view, p), nullptr); }
    void tap(CGPoint p) {
        down(p);
        up(p);
    }

    std::uint64_t redraws() const { return view->displayRequestCount(); }

    RecordingDelegate delegate;
    std::shared_ptr<ZOVQuintaraView> view;
    std::unique_ptr<cg::RecordingContext> context;
};

inline CGPoint centre(const CGRect& r) { return {r.midX(), r.midY()}; }

// The panel draws the picture the resource generator staged into the plug-in's bundle.
inline void useStagedPicture() {
    cg::UIImage::clearNamedCache();
    ZOVQuintaraViewBase::setResourceBundle(
        fnd::Bundle::atPath(std::filesystem::path(ZQ_STAGED_RESOURCES).parent_path().string()));
}

}  // namespace zq::test

#pragma once
// View controllers: a root view made on first use, the appearance life cycle, presentation of
// other controllers, child containment and segues.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/UIView.h"

namespace ui {

class UIStoryboardSegue;

class UIViewController : public UIResponder, public std::enable_shared_from_this<UIViewController> {
public:
    using Completion = std::function<void()>;

    UIViewController();
    ~UIViewController() override;

    // The root view: made by `loadView` (a plain view by default) on first access, then `viewDidLoad`.
    const std::shared_ptr<UIView>& view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(std::shared_ptr<UIView> view);
    void loadViewIfNeeded() { view(); }

    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool /*animated*/) {}
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}

    std::string title;
    // Appearance as the window and presentations see it.
    bool isVisible() const { return visible_; }
    // The appearance calls, in order (the window and presentation make them).
    void beginAppearance(bool appearing, bool animated);
    void endAppearance(bool appearing, bool animated);

    UIResponder* nextResponder() const override;

protected:
    std::shared_ptr<UIView> view_;
    bool visible_ = false;
};

}  // namespace ui

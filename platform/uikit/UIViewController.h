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

class UIViewController;
class UIWindow;

// A transition between two controllers, handed to `prepare(for:sender:)` before the destination
// appears.
class UIStoryboardSegue {
public:
    UIStoryboardSegue(std::string identifier, UIViewController* source, std::shared_ptr<UIViewController> destination)
        : identifier_(std::move(identifier)), source_(source), destination_(std::move(destination)) {}
    const std::string& identifier() const { return identifier_; }
    UIViewController* source() const { return source_; }
    const std::shared_ptr<UIViewController>& destination() const { return destination_; }

private:
    std::string identifier_;
    UIViewController* source_;
    std::shared_ptr<UIViewController> destination_;
};

class UIViewController : public UIResponder, public std::enable_shared_from_this<UIViewController> {
public:
    using Completion = std::function<void()>;
    using Factory = std::function<std::shared_ptr<UIViewController>()>;
    // How a presented controller covers its presenter. Only `fullScreen` makes the presenter
    // disappear; the others show over it (sheets are centred panels over a dimmed window).
    enum class ModalPresentationStyle { automatic, fullScreen, overFullScreen, pageSheet, formSheet, popover };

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
    ModalPresentationStyle modalPresentationStyle = ModalPresentationStyle::automatic;
    // The size a sheet or popover asks for (zero: a default size within the window).
    CGSize preferredContentSize;

    // Presentation. `present` shows `controller` over this one's presentation context (its top
    // parent): "will appear" now, then "did appear" and the completion on the main queue. A context
    // that already presents a controller refuses, with a log line, and calls no completion.
    void present(const std::shared_ptr<UIViewController>& controller, bool animated, Completion completion = {});
    // Dismisses the controller this one presents (or, when it presents none, this one): "will
    // disappear" now, then removal, "did disappear" and the completion on the main queue.
    void dismiss(bool animated, Completion completion = {});
    // Escape on a presented controller: what its Cancel button (else its Close button) does, as a tap;
    // a controller without either is dismissed. False when it is not presented.
    virtual bool performEscape();
    UIViewController* presentingViewController() const { return presenting_; }
    const std::shared_ptr<UIViewController>& presentedViewController() const { return presented_; }
    bool isBeingDismissed() const { return dismissing_; }
    // The top of the presentation chain starting here.
    UIViewController* topPresentedController();

    // Containment.
    void addChild(const std::shared_ptr<UIViewController>& child);
    void removeFromParent();
    UIViewController* parent() const { return parent_; }
    const std::vector<std::shared_ptr<UIViewController>>& children() const { return children_; }
    virtual void willMove(UIViewController* /*toParent*/) {}
    virtual void didMove(UIViewController* /*toParent*/) {}

    // Segues: an identifier names a factory of the destination. `performSegue` makes the destination,
    // calls `prepare(for:sender:)`, then presents it. An unknown identifier logs and does nothing.
    void registerSegue(const std::string& identifier, Factory factory);
    bool hasSegue(const std::string& identifier) const { return segues_.count(identifier) > 0; }
    void performSegue(const std::string& identifier, const void* sender = nullptr);
    virtual void prepare(UIStoryboardSegue& /*segue*/, const void* /*sender*/) {}

    // Appearance as the window and presentations see it.
    bool isVisible() const { return appearance_ == Appearance::appeared; }
    // The appearance calls (the window, presentation and containers make them); children in this
    // controller's view follow.
    void beginAppearance(bool appearing, bool animated);
    void endAppearance(bool appearing, bool animated);

    UIWindow* window();
    UIResponder* nextResponder() const override;
    // A readable name for log lines ("<title>" or the class name).
    std::string description() const;

protected:
    std::shared_ptr<UIView> view_;

private:
    void finishDismissal(bool animated, Completion completion);
    std::shared_ptr<UIView> container_;  // the sheet's dimmed backdrop, when presented as a sheet
    UIViewController* presenting_ = nullptr;
    std::shared_ptr<UIViewController> presented_;
    UIViewController* parent_ = nullptr;
    std::vector<std::shared_ptr<UIViewController>> children_;
    std::map<std::string, Factory> segues_;
    enum class Appearance { disappeared, appearing, appeared, disappearing };
    Appearance appearance_ = Appearance::disappeared;
    bool dismissing_ = false;
};

}  // namespace ui

/*
 * Shows an image fitted into the view's bounds and fills it from an address in one of two ways.
 * loadFrom() fetches on the main queue and holds the view weakly, while getImageFromURLString()
 * fetches on a worker, keeps the view alive and returns to the main queue. Both hand their result
 * to setImage(), which asks for a redraw.
 */
#include "platform/uikit/UIImageView.h"

#include <algorithm>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/URLFetch.h"

namespace ui {

double UIImageView::urlTimeoutSeconds = 60;
std::size_t UIImageView::maxResourceBytes = 64u << 20;

UIImageView::UIImageView(std::shared_ptr<UIImage> image) : UIView(CGRect{}), image_(std::move(image)) {
    // The view takes the image's size at the origin; without an image the frame stays empty. A
    // later setImage() does not resize it.
    if (image_) setFrame({0, 0, image_->size().width, image_->size().height});
}

void UIImageView::setImage(std::shared_ptr<UIImage> image) {
    image_ = std::move(image);
    setNeedsDisplay();
}

void UIImageView::loadFrom(const std::string& address) {
    if (!isValidURLString(address)) {
        fnd::MainQueue::async([address] {
            fnd::Log::writeLine("UIImageView::loadFrom() : Could not encode url string : " + address);
        });
        return;
    }
    std::weak_ptr<UIView> weak = weak_from_this();
    fnd::MainQueue::async([weak, address] {
        auto fetched = fetchURL(address, urlTimeoutSeconds, maxResourceBytes);
        // Log lines are posted, as every line of the program's own log is.
        auto post = [](const char* line) { fnd::MainQueue::async([line] { fnd::Log::writeLine(line); }); };
        if (!fetched) {
            post("UIImageView::loadFrom() : Could not encode image data.");
            return;
        }
        std::shared_ptr<UIImage> image;
        if (!fetched->bytes.empty()) image = UIImage::fromData(fetched->bytes, true);
        // Looked up only after the fetch, which therefore runs even if the view has gone. On any
        // failure here the previous image stays.
        auto view = std::dynamic_pointer_cast<UIImageView>(weak.lock());
        if (image && view) {
            view->setImage(image);
            return;
        }
        post("UIImageView::loadFrom() : Could not assign image.");
    });
}

void UIImageView::getImageFromURLString(const std::string& address) {
    if (!isValidURLString(address)) return;
    // Needs a view owned by a shared_ptr; otherwise shared_from_this() throws std::bad_weak_ptr.
    auto self = std::static_pointer_cast<UIImageView>(shared_from_this());
    // Mutable so that self can really be moved out below; from a const capture std::move would
    // copy and leave a reference on the worker.
    fnd::DispatchQueue::global().async([self, address]() mutable {
        auto fetched = fetchURL(address, urlTimeoutSeconds, maxResourceBytes);
        if (!fetched) {
            fnd::Log::writeLine(fetched.error().description);
            // The view is let go of on the main queue, where views live.
            fnd::MainQueue::async([self = std::move(self)] {});
            return;
        }
        if (fetched->httpStatus == 200) fnd::Log::writeLine("Fetched image successfully");
        // Shared so that copying the closure does not copy the bytes.
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(fetched->bytes));
        fnd::MainQueue::async([self = std::move(self), bytes] {
            std::shared_ptr<UIImage> image;
            if (!bytes->empty()) image = UIImage::fromData(*bytes, true);
            // Bytes that give no image set null here, which clears the previous picture, unlike
            // loadFrom().
            self->setImage(image);
        });
    });
}

void UIImageView::draw(const CGRect&) {
    if (!image_) return;
    const CGRect b = bounds();
    const CGSize s = image_->size();
    // Also keeps the divisions below from dividing by zero.
    if (s.width <= 0 || s.height <= 0) return;
    CGRect r = b;
    switch (contentMode) {
        case ContentMode::scaleToFill: break;
        case ContentMode::scaleAspectFit:
        case ContentMode::scaleAspectFill: {
            const CGFloat kx = b.width() / s.width, ky = b.height() / s.height;
            // For a 100 x 100 image in 200 x 100 bounds, kx is 2 and ky is 1. Fit takes 1 and
            // leaves 50 points free on each side; fill takes 2 and reaches 50 points past the top
            // and bottom.
            const CGFloat k = contentMode == ContentMode::scaleAspectFit ? std::min(kx, ky) : std::max(kx, ky);
            r = {b.midX() - s.width * k / 2, b.midY() - s.height * k / 2, s.width * k, s.height * k};
            break;
        }
        case ContentMode::center: r = {b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height}; break;
    }
    auto* ctx = UIGraphicsGetCurrentContext();
    ctx->saveGState();
    // Filled and centred images can be larger than the bounds. The saved state keeps this clip
    // from affecting later drawing.
    ctx->clip(b);
    ctx->draw(*image_, r);
    ctx->restoreGState();
}

}  // namespace ui

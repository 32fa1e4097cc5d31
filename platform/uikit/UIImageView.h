#pragma once
// An image view, and the two loaders that fill it from a web address.

#include <memory>
#include <string>

#include "platform/uikit/UIView.h"

namespace ui {

class UIImageView : public UIView {
public:
    enum class ContentMode { scaleToFill, scaleAspectFit, scaleAspectFill, center };

    explicit UIImageView(const CGRect& frame = {}) : UIView(frame) {}
    explicit UIImageView(std::shared_ptr<UIImage> image);

    const std::shared_ptr<UIImage>& image() const { return image_; }
    void setImage(std::shared_ptr<UIImage> image);
    ContentMode contentMode = ContentMode::scaleAspectFit;

    // Main-queue form: the address is checked now, the resource is read on the main queue (a file or
    // an http resource, at most `maxResourceBytes`, within `urlTimeoutSeconds`), and the image is set
    // if the view still exists. Failures are logged.
    void loadFrom(const std::string& URLAddress);
    // Task form: fetched on a worker thread, the image (or none, when the bytes are no image) set on
    // the main queue whatever the HTTP status; a failed request prints its error.
    void getImageFromURLString(const std::string& imageURLString);

    static double urlTimeoutSeconds;
    static std::size_t maxResourceBytes;

    void draw(const CGRect& rect) override;
    CGSize sizeThatFits(CGSize) const override { return image_ ? image_->size() : CGSize{}; }

private:
    std::shared_ptr<UIImage> image_;
};

}  // namespace ui

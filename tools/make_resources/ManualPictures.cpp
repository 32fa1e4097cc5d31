/*
 * Builds the instrument's view, opens the panel that the given name asks for and renders the view
 * into a cairo surface.
 */
#include "tools/make_resources/ManualPictures.h"

#include <cairo.h>

#include "extension/panel/ZOVQuintaraView.h"
#include "platform/foundation/Bundle.h"
#include "platform/uikit/Render.h"

namespace zq::tools {

cairo_surface_t* renderManualPicture(const std::string& extensionBundle, const std::string& name) {
    static bool bundleSet = false;
    // Once per process: only the first call's path is used.
    if (!bundleSet) {
        ZOVQuintaraViewBase::setResourceBundle(fnd::Bundle::atPath(extensionBundle));
        bundleSet = true;
    }
    auto view = std::make_shared<ZOVQuintaraView>(CGRect(0, 0, 1024, 768));
    auto& model = *view->baseClass;
    view->setParameter(7, 30);  // the default model
    if (name == "panel-knobs") {
        model.isPanelVisible = true;
    } else if (name == "panel-velocity") {
        model.isPanelVisible = true;
        model.isVelocityVisible = true;
    } else if (name == "panel-models") {
        model.isModelsVisible = true;
    } else if (name != "panel") {
        return nullptr;
    }
    auto context = ui::renderToContext(*view, 1);
    if (!context) return nullptr;
    // The extra reference keeps the surface alive after the context is gone; the caller must drop
    // it with cairo_surface_destroy.
    return cairo_surface_reference(context->surface());
}

}  // namespace zq::tools

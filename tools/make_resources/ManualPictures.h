#pragma once
// The pictures of the manual: the instrument's panel as it draws itself, closed and with each of its
// panels open, in landscape at 1024 x 768 points.

#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace zq::tools {

// `extensionBundle` is the instrument's staged bundle folder (the panel's picture is in its
// Resources). Names: "panel", "panel-knobs", "panel-velocity", "panel-models". Null for another name.
cairo_surface_t* renderManualPicture(const std::string& extensionBundle, const std::string& name);

}  // namespace zq::tools

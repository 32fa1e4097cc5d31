#include "platform/coregraphics/CairoContext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/coregraphics/TextLayout.h"
#include "platform/coregraphics/UIImage.h"
#include "platform/foundation/Log.h"

namespace cg {

namespace {

cairo_line_cap_t toCairo(CGLineCap c) {
    switch (c) {
        case CGLineCap::round: return CAIRO_LINE_CAP_ROUND;
        case CGLineCap::square: return CAIRO_LINE_CAP_SQUARE;
        default: return CAIRO_LINE_CAP_BUTT;
    }
}

cairo_line_join_t toCairo(CGLineJoin j) {
    switch (j) {
        case CGLineJoin::round: return CAIRO_LINE_JOIN_ROUND;
        case CGLineJoin::bevel: return CAIRO_LINE_JOIN_BEVEL;
        default: return CAIRO_LINE_JOIN_MITER;
    }
}

cairo_matrix_t toCairo(const CGAffineTransform& t) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    return m;
}

void setColor(cairo_t* cr, const UIColor& c, CGFloat alpha) {
    cairo_set_source_rgba(cr, c.redComponent(), c.greenComponent(), c.blueComponent(), c.alphaComponent() * alpha);
}

// One box-blur pass of width 2r+1 along rows (stride 1) or columns.
void boxPass(std::vector<float>& data, std::vector<float>& tmp, int w, int h, int r, bool horizontal) {
    const int lines = horizontal ? h : w, len = horizontal ? w : h;
    const int step = horizontal ? 1 : w;
    const float norm = 1.0f / float(2 * r + 1);
    for (int line = 0; line < lines; ++line) {
        const int base = horizontal ? line * w : line;
        float sum = 0;
        for (int i = -r; i <= r; ++i)
            if (i >= 0 && i < len) sum += data[base + i * step];
        for (int i = 0; i < len; ++i) {
            tmp[i] = sum * norm;
            const int add = i + r + 1, drop = i - r;
            if (add < len) sum += data[base + add * step];
            if (drop >= 0) sum -= data[base + drop * step];
        }
        for (int i = 0; i < len; ++i) data[base + i * step] = tmp[i];
    }
}

}  // namespace

void addPathToCairo(cairo_t* cr, const UIBezierPath& path) {
    for (const auto& e : path.elements()) {
        switch (e.type) {
            case CGPathElement::Type::moveTo: cairo_move_to(cr, e.point.x, e.point.y); break;
            case CGPathElement::Type::lineTo: cairo_line_to(cr, e.point.x, e.point.y); break;
            case CGPathElement::Type::curveTo:
                cairo_curve_to(cr, e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.point.x, e.point.y);
                break;
            case CGPathElement::Type::arc:
                if (e.clockwise) cairo_arc(cr, e.center.x, e.center.y, e.radius, e.startAngle, e.endAngle);
                else cairo_arc_negative(cr, e.center.x, e.center.y, e.radius, e.startAngle, e.endAngle);
                break;
            case CGPathElement::Type::close: cairo_close_path(cr); break;
        }
    }
}

CairoContext::CairoContext(CGSize size, CGFloat scale) : CGContext(scale) {
    const int w = std::clamp(static_cast<int>(std::ceil(size.width * scale - 1e-9)), 1, UIImage::maxDimension);
    const int h = std::clamp(static_cast<int>(std::ceil(size.height * scale - 1e-9)), 1, UIImage::maxDimension);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cr_ = cairo_create(surface_);
    applyMatrix();
}

CairoContext::CairoContext(cairo_surface_t* surface, CGFloat scale) : CGContext(scale) {
    surface_ = cairo_surface_reference(surface);
    cr_ = cairo_create(surface_);
    applyMatrix();
}

CairoContext::~CairoContext() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

int CairoContext::pixelWidth() const { return cairo_image_surface_get_width(surface_); }
int CairoContext::pixelHeight() const { return cairo_image_surface_get_height(surface_); }

Pixel CairoContext::pixelOf(cairo_surface_t* surface, int x, int y) {
    cairo_surface_flush(surface);
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    if (w <= 0 || h <= 0) return {};
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
    const double a = ((v >> 24) & 0xff) / 255.0;
    if (a == 0) return {};
    return {((v >> 16) & 0xff) / 255.0 / a, ((v >> 8) & 0xff) / 255.0 / a, (v & 0xff) / 255.0 / a, a};
}

Pixel CairoContext::pixel(int x, int y) const { return pixelOf(surface_, x, y); }

bool CairoContext::writePNG(const std::string& path) const {
    cairo_surface_flush(surface_);
    const cairo_status_t status = cairo_surface_write_to_png(surface_, path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        fnd::Log::writeLine(fmt::format("CairoContext: could not write \"{}\": {}", path, cairo_status_to_string(status)));
        return false;
    }
    return true;
}

void CairoContext::applyMatrix() {
    const cairo_matrix_t m = toCairo(state_.ctm);
    cairo_set_matrix(cr_, &m);
}

void CairoContext::doSave() { cairo_save(cr_); }
void CairoContext::doRestore() { cairo_restore(cr_); }

void CairoContext::doClip(const UIBezierPath& path) {
    applyMatrix();
    cairo_new_path(cr_);
    if (!path.isEmpty()) addPathToCairo(cr_, path);
    cairo_set_fill_rule(cr_, path.usesEvenOddFillRule ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr_);
}

template <typename Paint>
void CairoContext::render(Paint&& paint) {
    applyMatrix();
    if (!state_.shadow) {
        paint(cr_);
        return;
    }
    // Draw the picture alone (no clip) to cast its shadow, then put both through the clip.
    const int w = pixelWidth(), h = pixelHeight();
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* p = cairo_create(picture);
    const cairo_matrix_t m = toCairo(state_.ctm);
    cairo_set_matrix(p, &m);
    paint(p);
    cairo_destroy(p);
    castShadow(picture, 0, 0, *state_.shadow);
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_set_source_surface(cr_, picture, 0, 0);
    cairo_paint(cr_);
    cairo_restore(cr_);
    cairo_surface_destroy(picture);
}

// Casts the shadow of a picture (a device-size ARGB32 surface at device origin originX/Y) onto the
// current target: its alpha, blurred in device pixels and moved by the device offset.
void CairoContext::castShadow(cairo_surface_t* picture, int originX, int originY, const CGShadow& shadow) {
    cairo_surface_flush(picture);
    const int w = cairo_image_surface_get_width(picture), h = cairo_image_surface_get_height(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    // Bounding box of the picture's covered pixels.
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < w; ++x) {
            if (row[x] >> 24) {
                x0 = std::min(x0, x); x1 = std::max(x1, x); y0 = std::min(y0, y); y1 = std::max(y1, y);
            }
        }
    }
    if (x1 < 0) return;
    const double blur = shadow.blur * baseScale();
    // Three box passes approximate a Gaussian of sigma = blur / 2.
    const double sigma = blur / 2;
    const int r = sigma > 0 ? std::max(1, static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2))) : 0;
    const int margin = 3 * r + 1;
    const int bx = x0 - margin, by = y0 - margin;
    const int bw = (x1 - x0 + 1) + 2 * margin, bh = (y1 - y0 + 1) + 2 * margin;
    std::vector<float> mask(static_cast<std::size_t>(bw) * bh, 0.0f);
    for (int y = y0; y <= y1; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = x0; x <= x1; ++x) mask[(y - by) * bw + (x - bx)] = float(row[x] >> 24) / 255.0f;
    }
    if (r > 0) {
        std::vector<float> tmp(static_cast<std::size_t>(std::max(bw, bh)));
        for (int pass = 0; pass < 3; ++pass) {
            boxPass(mask, tmp, bw, bh, r, true);
            boxPass(mask, tmp, bw, bh, r, false);
        }
    }
    cairo_surface_t* a8 = cairo_image_surface_create(CAIRO_FORMAT_A8, bw, bh);
    cairo_surface_flush(a8);
    unsigned char* out = cairo_image_surface_get_data(a8);
    const int outStride = cairo_image_surface_get_stride(a8);
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x)
            out[y * outStride + x] = static_cast<unsigned char>(std::clamp(mask[y * bw + x], 0.0f, 1.0f) * 255.0f + 0.5f);
    cairo_surface_mark_dirty(a8);
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    setColor(cr_, shadow.color, 1);
    cairo_mask_surface(cr_, a8, originX + bx + shadow.offset.width * baseScale(),
                       originY + by + shadow.offset.height * baseScale());
    cairo_restore(cr_);
    cairo_surface_destroy(a8);
}

void CairoContext::doFill(const UIBezierPath& path, bool evenOdd) {
    const UIColor color = state_.fillColor;
    const CGFloat alpha = state_.alpha;
    render([&](cairo_t* cr) {
        cairo_new_path(cr);
        addPathToCairo(cr, path);
        cairo_set_fill_rule(cr, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        setColor(cr, color, alpha);
        cairo_fill(cr);
    });
}

void CairoContext::doStroke(const UIBezierPath& path, const CGStrokeStyle& style) {
    const UIColor color = state_.strokeColor;
    const CGFloat alpha = state_.alpha;
    render([&](cairo_t* cr) {
        cairo_new_path(cr);
        addPathToCairo(cr, path);
        cairo_set_line_width(cr, style.lineWidth);
        cairo_set_line_cap(cr, toCairo(style.lineCap));
        cairo_set_line_join(cr, toCairo(style.lineJoin));
        cairo_set_miter_limit(cr, style.miterLimit);
        bool drawable = true;
        if (!style.dash.lengths.empty()) {
            double total = 0;
            bool negative = false;
            for (CGFloat l : style.dash.lengths) {
                total += l;
                negative |= l < 0;
            }
            if (negative || total <= 0) drawable = false;  // an invalid dash draws nothing
            else cairo_set_dash(cr, style.dash.lengths.data(), static_cast<int>(style.dash.lengths.size()), style.dash.phase);
        } else {
            cairo_set_dash(cr, nullptr, 0, 0);
        }
        setColor(cr, color, alpha);
        if (drawable) cairo_stroke(cr);
        else cairo_new_path(cr);
    });
}

void CairoContext::doClear(const CGRect& rect) {
    applyMatrix();
    cairo_save(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(cr_, rect.minX(), rect.minY(), rect.width(), rect.height());
    cairo_fill(cr_);
    cairo_restore(cr_);
}

void CairoContext::doBeginLayer() { cairo_push_group(cr_); }

void CairoContext::doEndLayer(CGFloat alpha, const std::optional<CGShadow>& shadow) {
    cairo_pattern_t* group = cairo_pop_group(cr_);
    if (shadow) {
        // The layer's pixels as a device-size picture, to cast the shadow from its alpha.
        cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelWidth(), pixelHeight());
        cairo_t* p = cairo_create(picture);
        cairo_set_source(p, group);
        cairo_paint_with_alpha(p, alpha);
        cairo_destroy(p);
        castShadow(picture, 0, 0, *shadow);
        cairo_surface_destroy(picture);
    }
    cairo_save(cr_);
    cairo_set_source(cr_, group);
    cairo_paint_with_alpha(cr_, alpha);
    cairo_restore(cr_);
    cairo_pattern_destroy(group);
}

void CairoContext::doGradient(const CGGradient& gradient, CGPoint start, CGPoint end, unsigned options) {
    if (start == end) return;
    const CGFloat alpha = state_.alpha;
    const bool before = options & drawsBeforeStartLocation, after = options & drawsAfterEndLocation;
    render([&](cairo_t* cr) {
        cairo_pattern_t* pattern = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
        for (const auto& [at, c] : gradient.paddedStops())
            cairo_pattern_add_color_stop_rgba(pattern, at, c.redComponent(), c.greenComponent(), c.blueComponent(),
                                              c.alphaComponent());
        cairo_pattern_set_extend(pattern, before || after ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
        cairo_save(cr);
        if (before != after) {
            // Only one side extends: clip away the other side's half-plane.
            const double dx = end.x - start.x, dy = end.y - start.y, len = std::hypot(dx, dy);
            const double ux = dx / len, uy = dy / len, big = 1e6;
            const CGPoint edge = before ? end : start;
            const double sign = before ? -1 : 1;  // keep the side towards the extended end
            const double nx = -uy, ny = ux;
            cairo_move_to(cr, edge.x + nx * big, edge.y + ny * big);
            cairo_line_to(cr, edge.x - nx * big, edge.y - ny * big);
            cairo_line_to(cr, edge.x - nx * big + sign * ux * big, edge.y - ny * big + sign * uy * big);
            cairo_line_to(cr, edge.x + nx * big + sign * ux * big, edge.y + ny * big + sign * uy * big);
            cairo_close_path(cr);
            cairo_clip(cr);
        }
        cairo_set_source(cr, pattern);
        cairo_paint_with_alpha(cr, alpha);
        cairo_restore(cr);
        cairo_pattern_destroy(pattern);
    });
}

void CairoContext::doImage(const UIImage& image, const CGRect& rect) {
    if (!image.surface() || rect.isEmpty()) return;
    const CGFloat alpha = state_.alpha;
    const CGRect r = rect.standardized();
    render([&](cairo_t* cr) {
        cairo_save(cr);
        cairo_translate(cr, r.minX(), r.minY());
        cairo_scale(cr, r.width() / image.pixelWidth(), r.height() / image.pixelHeight());
        cairo_set_source_surface(cr, image.surface(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_rectangle(cr, 0, 0, image.pixelWidth(), image.pixelHeight());
        cairo_clip(cr);
        cairo_paint_with_alpha(cr, alpha);
        cairo_restore(cr);
    });
}

void CairoContext::doText(const std::string& text, const CGRect& rect, const TextAttributes& attributes) {
    const auto& layout = detail::layoutFor(text, rect.size.width, attributes);
    const CGFloat alpha = state_.alpha;
    render([&](cairo_t* cr) {
        cairo_move_to(cr, rect.origin.x, rect.origin.y);
        setColor(cr, attributes.foregroundColor, alpha);
        pango_cairo_show_layout(cr, layout.layout);
        cairo_new_path(cr);
    });
}

}  // namespace cg

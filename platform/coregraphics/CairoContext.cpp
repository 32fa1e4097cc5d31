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

CGRect CairoContext::deviceBox(const CGRect& userRect, CGFloat margin) const {
    const CGRect surface{0, 0, double(pixelWidth()), double(pixelHeight())};
    CGRect box = state_.ctm.apply(userRect.standardized()).insetBy(-margin, -margin);
    if (box.isNull()) return CGRect::null();
    return box.intersection(state_.clipBoundingBox).intersection(surface);
}

template <typename Paint>
void CairoContext::render(Paint&& paint, CGRect box) {
    applyMatrix();
    if (!state_.shadow) {
        if (!layerInk_.empty() && !box.isNull()) layerInk_.back() = layerInk_.back().unionWith(box);
        paint(cr_);
        return;
    }
    // Draw the picture into a group, cast its shadow, then put the picture on top.
    cairo_push_group(cr_);
    paint(cr_);
    cairo_pattern_t* group = cairo_pop_group(cr_);
    cairo_surface_t* picture = nullptr;
    if (cairo_pattern_get_surface(group, &picture) == CAIRO_STATUS_SUCCESS &&
        cairo_surface_get_type(picture) == CAIRO_SURFACE_TYPE_IMAGE) {
        double dx = 0, dy = 0;
        cairo_surface_get_device_offset(picture, &dx, &dy);
        castShadow(picture, -dx, -dy, *state_.shadow, 1, box);
    }
    if (!layerInk_.empty() && !box.isNull()) {
        // The shadow is ink too, for a layer around this one.
        const CGShadow& sh = *state_.shadow;
        const double spread = sh.blur * baseScale() * 1.5 + 2;
        layerInk_.back() = layerInk_.back().unionWith(box).unionWith(
            box.offsetBy(sh.offset.width * baseScale(), sh.offset.height * baseScale()).insetBy(-spread, -spread));
    }
    cairo_save(cr_);
    cairo_set_source(cr_, group);
    cairo_paint(cr_);
    cairo_restore(cr_);
    cairo_pattern_destroy(group);
}

void CairoContext::castShadow(cairo_surface_t* picture, double originX, double originY, const CGShadow& shadow,
                              double alphaScale, CGRect inkBox) {
    cairo_surface_flush(picture);
    const int w = cairo_image_surface_get_width(picture), h = cairo_image_surface_get_height(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    const unsigned char* data = cairo_image_surface_get_data(picture);
    if (!data || w <= 0 || h <= 0) return;
    // Only the part of the picture where something was drawn.
    int x0 = 0, y0 = 0, x1 = w - 1, y1 = h - 1;
    if (!inkBox.isNull()) {
        x0 = std::max(0, static_cast<int>(std::floor(inkBox.minX() - originX)));
        y0 = std::max(0, static_cast<int>(std::floor(inkBox.minY() - originY)));
        x1 = std::min(w - 1, static_cast<int>(std::ceil(inkBox.maxX() - originX)));
        y1 = std::min(h - 1, static_cast<int>(std::ceil(inkBox.maxY() - originY)));
    }
    if (x1 < x0 || y1 < y0) return;
    const double sigma = shadow.blur * baseScale() / 2;
    // Wide blurs run on a reduced mask (k x k pixels averaged), scaled back up when painted.
    const int k = sigma >= 6 ? static_cast<int>(sigma / 3) : 1;
    const double ks = sigma / k;
    const int r = ks > 0 ? std::max(1, static_cast<int>(std::lround((std::sqrt(4 * ks * ks + 1) - 1) / 2))) : 0;
    const int margin = 3 * r + 1;
    const int cw = (x1 - x0 + k) / k, ch = (y1 - y0 + k) / k;  // cells covering the ink
    const int bw = cw + 2 * margin, bh = ch + 2 * margin;
    std::vector<float> mask(static_cast<std::size_t>(bw) * bh, 0.0f);
    const float cellNorm = float(alphaScale) / (255.0f * float(k * k));
    for (int y = y0; y <= y1; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        float* out = &mask[static_cast<std::size_t>((y - y0) / k + margin) * bw + margin];
        for (int x = x0; x <= x1; ++x) out[(x - x0) / k] += float(row[x] >> 24) * cellNorm;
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
    // Device position of the mask's pixel (0, 0).
    const double mx = originX + x0 - margin * k + shadow.offset.width * baseScale();
    const double my = originY + y0 - margin * k + shadow.offset.height * baseScale();
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(a8);
    cairo_matrix_t m;
    cairo_matrix_init_scale(&m, 1.0 / k, 1.0 / k);
    cairo_matrix_translate(&m, -mx, -my);
    cairo_pattern_set_matrix(pattern, &m);
    cairo_pattern_set_filter(pattern, k > 1 ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    setColor(cr_, shadow.color, 1);
    cairo_mask(cr_, pattern);
    cairo_restore(cr_);
    cairo_pattern_destroy(pattern);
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
    }, deviceBox(path.bounds()));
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
    }, deviceBox(path.bounds(), (style.lineWidth * (style.lineJoin == CGLineJoin::miter ? style.miterLimit / 2 : 1) + 1) *
                                    std::max(std::hypot(state_.ctm.a, state_.ctm.b), std::hypot(state_.ctm.c, state_.ctm.d))));
}

void CairoContext::doClear(const CGRect& rect) {
    applyMatrix();
    cairo_save(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(cr_, rect.minX(), rect.minY(), rect.width(), rect.height());
    cairo_fill(cr_);
    cairo_restore(cr_);
}

void CairoContext::doBeginLayer() {
    cairo_push_group(cr_);
    layerInk_.push_back(CGRect::null());
}

void CairoContext::doEndLayer(CGFloat alpha, const std::optional<CGShadow>& shadow) {
    applyMatrix();
    cairo_pattern_t* group = cairo_pop_group(cr_);
    CGRect ink = CGRect::null();
    if (!layerInk_.empty()) {
        ink = layerInk_.back();
        layerInk_.pop_back();
    }
    if (shadow && !ink.isNull()) {
        cairo_surface_t* picture = nullptr;
        if (cairo_pattern_get_surface(group, &picture) == CAIRO_STATUS_SUCCESS &&
            cairo_surface_get_type(picture) == CAIRO_SURFACE_TYPE_IMAGE) {
            double dx = 0, dy = 0;
            cairo_surface_get_device_offset(picture, &dx, &dy);
            castShadow(picture, -dx, -dy, *shadow, alpha, ink);
        }
    }
    if (!layerInk_.empty() && !ink.isNull()) {
        CGRect all = ink;
        if (shadow) {
            const double spread = shadow->blur * baseScale() * 1.5 + 2;
            all = all.unionWith(ink.offsetBy(shadow->offset.width * baseScale(), shadow->offset.height * baseScale())
                                    .insetBy(-spread, -spread));
        }
        layerInk_.back() = layerInk_.back().unionWith(all);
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
    }, state_.clipBoundingBox.intersection({0, 0, double(pixelWidth()), double(pixelHeight())}));
}

void CairoContext::doImage(const UIImage& image, const CGRect& rect) {
    if (!image.surface() || rect.isEmpty()) return;
    const CGFloat alpha = state_.alpha;
    const CGRect r = rect.standardized();
    // Device pixels per image pixel; far below 1, a reduced copy of the image is drawn instead.
    const double k = std::max(std::hypot(state_.ctm.a, state_.ctm.b) * r.width() / image.pixelWidth(),
                              std::hypot(state_.ctm.c, state_.ctm.d) * r.height() / image.pixelHeight());
    cairo_surface_t* source = image.surfaceForScale(k);
    const int sw = cairo_image_surface_get_width(source), sh = cairo_image_surface_get_height(source);
    render([&](cairo_t* cr) {
        cairo_save(cr);
        cairo_translate(cr, r.minX(), r.minY());
        cairo_scale(cr, r.width() / sw, r.height() / sh);
        cairo_set_source_surface(cr, source, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_rectangle(cr, 0, 0, sw, sh);
        cairo_clip(cr);
        cairo_paint_with_alpha(cr, alpha);
        cairo_restore(cr);
    }, deviceBox(r));
}

void CairoContext::doText(const std::string& text, const CGRect& rect, const TextAttributes& attributes) {
    const auto& layout = detail::layoutFor(text, rect.size.width, attributes);
    const CGFloat alpha = state_.alpha;
    render([&](cairo_t* cr) {
        cairo_move_to(cr, rect.origin.x, rect.origin.y);
        setColor(cr, attributes.foregroundColor, alpha);
        pango_cairo_show_layout(cr, layout.layout);
        cairo_new_path(cr);
    }, deviceBox({rect.origin.x + std::min(0.0, layout.originX), rect.origin.y,
                  std::max(rect.size.width, layout.size.width) + std::fabs(layout.originX),
                  std::max(rect.size.height, layout.size.height)},
                 4 * baseScale()));
}

}  // namespace cg

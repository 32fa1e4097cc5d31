/*
 * Maps platform font names to font families and lays out text with Pango for measuring. A UIFont
 * holds only a name, family, weight and size; the Pango work happens in layoutFor, which
 * lineHeight, boundingRect and sizeOfText share. Finished layouts are kept in one process-wide
 * cache, ordered by last use and keyed by what shapes the text. The cache owns the layout objects,
 * so the references it returns are for immediate use. Drawing is passed to the current context.
 */
#include "platform/coregraphics/UIFont.h"

#include <cmath>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/coregraphics/CGContext.h"
#include "platform/coregraphics/TextLayout.h"
#include "platform/foundation/Log.h"

namespace cg {

namespace {

struct FontMapping {
    const char* name;
    const char* family;
    bool bold;
};

// Platform font names and the metric-compatible fonts that stand in for them.
constexpr FontMapping kFonts[] = {
    {"HelveticaNeue", "Nimbus Sans", false},
    {"HelveticaNeue-Medium", "Nimbus Sans", false},
    {"HelveticaNeue-Bold", "Nimbus Sans", true},
    {"HelveticaNeue-CondensedBold", "Nimbus Sans Narrow", true},
    {"HelveticaNeue-CondensedBlack", "Nimbus Sans Narrow", true},
    {"Helvetica", "Nimbus Sans", false},
    {"Helvetica-Bold", "Nimbus Sans", true},
    {"Nimbus Sans", "Nimbus Sans", false},
    {"Nimbus Sans Narrow", "Nimbus Sans Narrow", false},
    {"DejaVu Sans", "DejaVu Sans", false},
    {"DejaVu Sans Mono", "DejaVu Sans Mono", false},
};
// systemFont uses this family directly, without the installation check that named fonts go
// through.
constexpr const char* kSystemFamily = "Nimbus Sans";
constexpr const char* kFallbackFamily = "DejaVu Sans";

// Pango state: one font map at 72 dpi and one context with hint metrics off, so sizes are in
// points and layouts do not depend on the drawing scale.
struct Pango {
    PangoFontMap* fontMap = nullptr;
    PangoContext* context = nullptr;
    Pango() {
        fontMap = pango_cairo_font_map_new();
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(fontMap), 72);
        context = pango_font_map_create_context(fontMap);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(context, 72);
        // Glyph positions stay fractional, so measured widths are not changed by snapping to whole
        // units.
        pango_context_set_round_glyph_positions(context, FALSE);
    }
};

Pango& pango() {
    static Pango* p = new Pango();  // lives for the process: pango objects outlive static teardown order
    return *p;
}

// Whether fontconfig has the family (the loaded font's family matches).
bool familyInstalled(const std::string& family, bool bold) {
    // Answers are remembered for the life of the process, so a font installed later is not
    // noticed. Each weight has its own entry, because the bold face may be missing while the
    // regular one is there.
    static std::mutex mutex;
    static std::unordered_map<std::string, bool> known;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string key = family + (bold ? "|b" : "|r");
    auto it = known.find(key);
    if (it != known.end()) return it->second;
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, family.c_str());
    pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(desc, 12 * PANGO_SCALE);
    bool ok = false;
    // Pango substitutes another font when the family is missing, so a successful load proves
    // nothing; the name of the font it actually returned has to be compared.
    if (PangoFont* font = pango_font_map_load_font(pango().fontMap, pango().context, desc)) {
        PangoFontDescription* got = pango_font_describe(font);
        const char* gotFamily = pango_font_description_get_family(got);
        // gotFamily belongs to got, so the comparison must come before got is freed.
        ok = gotFamily && g_ascii_strcasecmp(gotFamily, family.c_str()) == 0;
        pango_font_description_free(got);
        g_object_unref(font);
    }
    pango_font_description_free(desc);
    known[key] = ok;
    return ok;
}

void logMissingOnce(const std::string& name) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports whether the name is new, which limits the log to one line per name.
    if (logged.insert(name).second)
        fnd::Log::writeLine(fmt::format("UIFont: no font named \"{}\"; drawing with {}", name, kFallbackFamily));
}

PangoAlignment toPango(NSTextAlignment a) {
    switch (a) {
        case NSTextAlignment::center: return PANGO_ALIGN_CENTER;
        case NSTextAlignment::right: return PANGO_ALIGN_RIGHT;
        // Every alignment other than center and right is laid out from the left.
        default: return PANGO_ALIGN_LEFT;
    }
}

// Layout cache: least recently used layouts are dropped beyond the limit.
struct LayoutKey {
    std::string text;
    std::string family;
    bool bold;
    CGFloat size;
    long width;  // 1/64 points; -1 for no wrapping
    int alignment;
    int lineBreak;
    bool operator==(const LayoutKey&) const = default;
};
struct LayoutKeyHash {
    std::size_t operator()(const LayoutKey& k) const {
        std::size_t h = std::hash<std::string>()(k.text);
        h = h * 31 + std::hash<std::string>()(k.family);
        h = h * 31 + std::hash<double>()(k.size);
        h = h * 31 + std::hash<long>()(k.width);
        // lineBreak and bold are 0 or 1 and fill the two low bits, with alignment above them:
        // alignment 1 with character wrapping and bold gives 7.
        h = h * 31 + static_cast<std::size_t>(k.alignment * 4 + k.lineBreak * 2 + k.bold);
        return h;
    }
};

struct LayoutCache {
    static constexpr std::size_t kLimit = 1024;
    using Entry = std::pair<LayoutKey, detail::CachedLayout>;
    // Most recently used first. List iterators stay valid when entries move or others are removed,
    // which lets index point straight into the list.
    std::list<Entry> lru;
    std::unordered_map<LayoutKey, std::list<Entry>::iterator, LayoutKeyHash> index;
    std::size_t created = 0;

    void clear() {
        // The entries hold plain pointers, so the references must be released before the list is
        // emptied. The created counter is not reset.
        for (auto& e : lru) g_object_unref(e.second.layout);
        lru.clear();
        index.clear();
    }
};

LayoutCache& cache() {
    static LayoutCache* c = new LayoutCache();
    return *c;
}

}  // namespace

UIFont::UIFont(const std::string& name, CGFloat size) : name_(name), size_(size) {
    for (const auto& f : kFonts) {
        if (name == f.name) {
            family_ = f.family;
            bold_ = f.bold;
            break;
        }
    }
    // An empty family means the name was not in the table. Both that and a missing family end in
    // the fallback at regular weight, while name_ keeps the name that was asked for.
    if (family_.empty() || !familyInstalled(family_, bold_)) {
        logMissingOnce(name);
        family_ = kFallbackFamily;
        bold_ = false;
    }
}

UIFont UIFont::systemFont(CGFloat size) {
    UIFont f;
    f.name_ = ".SystemFont";
    f.family_ = kSystemFamily;
    f.size_ = size;
    return f;
}

UIFont UIFont::boldSystemFont(CGFloat size) {
    UIFont f = systemFont(size);
    f.name_ = ".BoldSystemFont";
    f.bold_ = true;
    return f;
}

UIFont UIFont::withSize(CGFloat size) const {
    UIFont f = *this;
    f.size_ = size;
    return f;
}

CGFloat UIFont::lineHeight() const {
    // Measures one unwrapped letter, so the height is that of the font's line and repeated calls
    // are served from the cache.
    TextAttributes a;
    a.font = *this;
    return detail::layoutFor("X", 0, a).size.height;
}

namespace detail {

// Returns the cached layout for this text and style, creating it on a miss. The reference stays
// good until the entry is evicted or the cache is cleared, so callers should not hold on to it.
const CachedLayout& layoutFor(const std::string& text, CGFloat width, const TextAttributes& attributes) {
    LayoutCache& c = cache();
    // Widths are compared in steps of 1/64 point: 100 and 100.004 both become 6400 and share
    // whichever layout was made first. Zero or negative widths mean no wrapping.
    LayoutKey key{text,
                  attributes.font.familyName(),
                  attributes.font.isBold(),
                  attributes.font.pointSize(),
                  width > 0 ? std::lround(width * 64) : -1,
                  static_cast<int>(attributes.alignment),
                  attributes.lineBreakMode == NSLineBreakMode::byCharWrapping ? 1 : 0};
    auto it = c.index.find(key);
    if (it != c.index.end()) {
        // Moves the entry to the front without copying, so its iterator in index stays correct.
        c.lru.splice(c.lru.begin(), c.lru, it->second);
        return it->second->second;
    }
    PangoLayout* layout = pango_layout_new(pango().context);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, key.family.c_str());
    pango_font_description_set_weight(desc, key.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // Sizes are given to Pango in units of 1/1024 point, and a negative size is treated as 0.
    pango_font_description_set_absolute_size(desc, std::max(0.0, attributes.font.pointSize()) * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    if (key.width >= 0) {
        pango_layout_set_width(layout, static_cast<int>(std::lround(width * PANGO_SCALE)));
        pango_layout_set_wrap(layout, key.lineBreak ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD);
    }
    pango_layout_set_alignment(layout, toPango(attributes.alignment));
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    CachedLayout entry;
    entry.layout = layout;
    entry.size = {double(logical.width) / PANGO_SCALE, double(logical.height) / PANGO_SCALE};
    // Where the text starts inside the wrap width: a 60 point line centred in 100 points has an
    // origin of 20.
    entry.originX = double(logical.x) / PANGO_SCALE;
    ++c.created;
    c.lru.emplace_front(key, entry);
    c.index[key] = c.lru.begin();
    // The new entry is at the front and the limit is above zero, so it cannot be the one evicted.
    // The index entry is erased before pop_back, which destroys the key it is looked up by.
    while (c.lru.size() > LayoutCache::kLimit) {
        g_object_unref(c.lru.back().second.layout);
        c.index.erase(c.lru.back().first);
        c.lru.pop_back();
    }
    return c.lru.front().second;
}

}  // namespace detail

CGRect boundingRect(const std::string& text, CGSize size, const TextAttributes& attributes) {
    // Only the width constrains the layout; size.height is not used, so the result may be taller
    // than it.
    const auto& l = detail::layoutFor(text, size.width, attributes);
    // The measured width is the widest line; with a wrap width the box is at most that wide.
    return {0, 0, l.size.width, l.size.height};
}

CGSize sizeOfText(const std::string& text, const TextAttributes& attributes) {
    return detail::layoutFor(text, 0, attributes).size;
}

void drawText(const std::string& text, const CGRect& rect, const TextAttributes& attributes) {
    if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->drawText(text, rect, attributes);
}

void drawText(const std::string& text, CGPoint at, const TextAttributes& attributes) {
    // The empty size carries only a position.
    if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->drawText(text, CGRect{at, CGSize{0, 0}}, attributes);
}

// Counts cache misses since the process started; a hit leaves it unchanged, and so does clear.
std::size_t TextLayoutCache::layoutsCreated() { return cache().created; }
void TextLayoutCache::clear() { cache().clear(); }

}  // namespace cg

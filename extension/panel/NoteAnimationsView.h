#pragma once
// The note overlay: shows every played note as a square outline that grows and fades out over 30
// frames. Its owner adds notes and advances them one frame per tick.

#include <cstdint>
#include <memory>

#include "extension/panel/NoteAnimationsViewBase.h"
#include "platform/uikit/UIControl.h"

namespace zq {

class NoteAnimationsView;

// For the embedding code; the overlay itself never calls it.
class NoteAnimationsViewDelegate {
public:
    virtual ~NoteAnimationsViewDelegate() = default;
    virtual void onNoteAnimationsView(NoteAnimationsView& view) = 0;
};

class NoteAnimationsView : public ui::UIControl {
public:
    explicit NoteAnimationsView(const cg::CGRect& frame = cg::CGRect::zero());

    // Not owning: the embedding controller owns the overlay.
    std::weak_ptr<NoteAnimationsViewDelegate> delegate;
    std::unique_ptr<NoteAnimationsViewBase> baseClass = std::make_unique<NoteAnimationsViewBase>();

    // The stroke colour of every square, running ones included, from the next drawing on.
    virtual void setColor(const cg::UIColor& color);
    // Starts one note (notes above 127 are ignored) and requests a redraw.
    virtual void add(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity);
    // Drops every running note and requests a redraw.
    virtual void reset();
    // Advances every running note by one frame and requests a redraw.
    virtual void animate();

    // A part of the view covered by a panel opened over the notes (the models panel), in bounds
    // coordinates: no note is drawn there. Null when nothing covers them.
    cg::CGRect coveredRect = cg::CGRect::null();

    // Draws the running notes into the bounds, unless hidden or idle.
    void draw(const cg::CGRect& rect) override;
};

}  // namespace zq

#pragma once

#include <QAbstractButton>
#include <QMargins>
#include <functional>
#include <memory>
#include <utility>

#include "VeltoCore/DesignSystem/Animation.h"
#include "VeltoCore/DesignSystem/DesignColor.h"
#include "runtime/Clock.h"

class QVBoxLayout;

namespace velto {

class RepaintTicker;

// A widget, its children with it, drawn scaled about its centre (a press, a hover). The value
// moves on the injected clock; the widget repaints while it does, and the little it grows beyond
// its frame is drawn over its surroundings rather than cut off. `alsoAnimating`: the owner's
// other animations, which keep it repainting too.
class PaintScale {
public:
    PaintScale(QWidget& target, std::shared_ptr<rt::Clock> clock, double largest,
               std::function<bool()> alsoAnimating = {});
    void animateTo(double scale, const core::Animation& animation);
    double value() const { return scale_.value(clock_->now()); }
    // Repaints at display rate until nothing moves.
    void kick();
    // What a widget of that size drawn at `largest` reaches beyond its frame on each side.
    static QMargins overflow(QSizeF size, double largest);
    rt::Instant now() const { return clock_->now(); }

private:
    std::shared_ptr<rt::Clock> clock_;
    core::AnimatedValue scale_{1};
    std::function<bool()> alsoAnimating_;
    RepaintTicker* ticker_ = nullptr;
};

// How a kind of card answers the pointer: how much it grows, its glare at rest, hovered and
// selected, and its unselected rim (top-leading, bottom-trailing) by hover and scheme.
struct SelectableCardLook {
    double hoverScale;
    double restGlare, hoverGlare, selectedGlare;
    std::pair<core::Rgba, core::Rgba> (*rim)(bool hovered, core::Appearance scheme);

    // A mode card: 1.02 under the pointer, a rim of white on dark and of black on light.
    static const SelectableCardLook& modeCard();
    // An icon of the mode editor's grid: 1.05 under the pointer, a white rim.
    static const SelectableCardLook& iconButton();
};

// The face the settings pages give a choice (a built-in mode, a custom mode's icon): ultra-thin
// material with a glare, tinted and ringed in the accent while selected, else a thin rim that
// brightens under the pointer, and grown a little while the pointer is over it. Selection
// changes with the spring, hover with the press spring. A click anywhere on it, padding
// included, chooses it.
class SelectableCard : public QAbstractButton {
public:
    explicit SelectableCard(std::shared_ptr<rt::Clock> clock,
                            const SelectableCardLook& look = SelectableCardLook::modeCard(),
                            QWidget* parent = nullptr);
    ~SelectableCard() override;

    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    bool isHovered() const { return hovered_; }
    // The scale it is drawn at now, about its centre.
    double scale() const { return scale_->value(); }
    // Where the card's content goes, centred by default; padded 12 high and 8 wide.
    QVBoxLayout& content() { return *content_; }
    // Lets clicks on a content widget reach the card (labels and icons).
    static void passClicks(QWidget* child);

protected:
    void nextCheckState() override {}
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovered(bool hovered);

    const SelectableCardLook& look_;
    QVBoxLayout* content_ = nullptr;
    bool selected_ = false;
    bool hovered_ = false;
    std::unique_ptr<PaintScale> scale_;
    core::AnimatedValue selection_{0}, hover_{0};
};

}  // namespace velto

#pragma once

#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <memory>

#include "Velto/Features/Recording/RecordingFeature.h"
#include "Velto/HUD/HudContentModel.h"
#include "Velto/HUD/HudGeometry.h"
#include "Velto/HUD/HudMotion.h"
#include "runtime/Store.h"

namespace velto {

class StreamingPreviewView;

// The root view of the dictation HUD: one card chosen from the dictation state, its container
// (background, tint, border) and, while text streams in, the live transcript panel on top.
// Buttons send their actions to the store; the view holds no other data.
class FloatingRecordingContentView : public QWidget {
public:
    using Store = rt::ScopedStore<RecordingFeature::State, RecordingFeature::Action>;

    FloatingRecordingContentView(Store store, std::shared_ptr<rt::Clock> clock,
                                 QWidget* parent = nullptr);

    // Redraws from the store's current state.
    void render();
    HudCard currentCard() const { return card_; }
    bool showsPreview() const { return showsPreview_; }
    QWidget* cardContent() const { return content_; }
    StreamingPreviewView* preview() const { return preview_; }
    // The shown card's entrance (its transition and appear animation together) and the
    // replaced card's exit while it runs.
    MotionFrame cardMotion() const;
    std::optional<MotionFrame> leavingMotion() const;
    // The size the content holds the panel to when the panel asks for `requested`: the card's
    // width always, the card's height where it is fixed.
    HudSize preferredSize(HudSize requested) const;
    // The card's rectangle in the view (at its drawn width, never wider than the view), the
    // outline of what the view draws (the card and the live transcript panel above it).
    QRectF cardRect() const;
    QPainterPath outline() const;
    // The card's width, tint and drop shadow as drawn now: a change of phase or of the live
    // transcript panel moves them along the gentle spring; any other change sets them at once.
    // The shadow's colour is clear while the live transcript panel is shown.
    double cardWidth() const { return cardWidth_.value(clock_->now()); }
    bool isWidthAnimating() const { return cardWidth_.isAnimating(clock_->now()); }
    core::DynamicColor tint() const { return tint_.value(clock_->now()); }
    Theme::Shadows::ShadowStyle cardShadow() const { return shadow_.value(clock_->now()); }
    // The live transcript panel's slide and fade while it is on screen, leaving included.
    std::optional<MotionFrame> previewMotion() const;
    // Something the view draws is still moving.
    bool isAnimating() const;
    // Brings the children to where the motions stand now and drops what has finished leaving;
    // answers whether anything still moves.
    bool stepMotion();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void rebuildCard(const RecordingFeature::State& state, bool animated);
    void updateCard(const RecordingFeature::State& state);
    double widthFor(const RecordingFeature::State& s) const;
    bool cardHeightIsFlexible() const;
    // The room the live transcript panel takes above the card: its whole height while shown.
    double previewHeight() const;
    // The room as it opens and closes with the panel's slide, so the card's top edge moves
    // along instead of jumping.
    double previewRoom() const;
    void layoutChildren();
    QPainterPath previewShape() const;

    Store store_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Subscription subscription_;
    StreamingPreviewView* preview_;
    QWidget* previewBackdrop_;
    QWidget* content_ = nullptr;
    HudCard card_ = HudCard::empty;
    bool hasCard_ = false;
    bool showsPreview_ = false;
    bool rendered_ = false;
    double width_ = 280;
    core::AnimatedValue cardWidth_{280};
    Crossfade<core::DynamicColor> tint_;
    Crossfade<Theme::Shadows::ShadowStyle> shadow_;
    EdgeSlideTransition previewSlide_;
    core::RecordingPhase phase_;
    std::optional<core::LanguageWarning> warning_;
    std::string errorMessage_;
    struct Leaving {
        QPixmap pixmap;
        QRect geometry;
        CardTransition transition;
    };
    CardTransition entering_;
    std::optional<AppearAnimation> appear_;
    std::optional<Leaving> leaving_;
    RepaintTicker* ticker_;
};

}  // namespace velto

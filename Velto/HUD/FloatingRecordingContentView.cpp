#include "Velto/HUD/FloatingRecordingContentView.h"

#include <QPainter>
#include <QPainterPath>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/HUD/HudLiveViews.h"
#include "Velto/HUD/HudOutcomeViews.h"

namespace velto {

namespace M = HudContentModel;
using Action = RecordingFeature::Action;

namespace {

constexpr double kPreviewHeight = 68 + 2 * M::cardInset;

// The border of the card and the preview: white from 0.2 at the top-leading corner to 0.05 at
// the bottom-trailing one, inside the edge.
QLinearGradient borderGradient(const QRectF& r) {
    return painting::gradient(r.topLeft(), r.bottomRight(),
                              {{0, core::Rgba::white(0.2)}, {1, core::Rgba::white(0.05)}});
}

// The live transcript panel's shape: rounded at the top only, as it sits directly on the card.
QPainterPath previewShapeIn(const QRectF& r) {
    QPainterPath shape;
    const double rad = M::previewCornerRadius;
    shape.moveTo(r.left(), r.bottom());
    shape.lineTo(r.left(), r.top() + rad);
    shape.quadTo(r.topLeft(), QPointF(r.left() + rad, r.top()));
    shape.lineTo(r.right() - rad, r.top());
    shape.quadTo(r.topRight(), QPointF(r.right(), r.top() + rad));
    shape.lineTo(r.right(), r.bottom());
    shape.closeSubpath();
    return shape;
}

// A layer that draws what its owner paints into it; it takes no pointer events.
class PaintedLayer : public QWidget {
public:
    PaintedLayer(std::function<void(QPainter&)> paint, QWidget* parent)
        : QWidget(parent), paint_(std::move(paint)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paint_(p);
    }

private:
    std::function<void(QPainter&)> paint_;
};

}  // namespace

FloatingRecordingContentView::FloatingRecordingContentView(Store store,
                                                           std::shared_ptr<rt::Clock> clock,
                                                           QWidget* parent)
    : QWidget(parent), store_(std::move(store)), clock_(std::move(clock)) {
    ticker_ = new RepaintTicker(this, [this] { return stepMotion(); });
    // The live transcript panel's backdrop and text, above the card, sliding and fading as one.
    auto previewFrame = [this] { return previewMotion().value_or(MotionFrame{}); };
    previewBackdrop_ = new PaintedLayer(
        [](QPainter& p) {
            const QPainterPath shape =
                previewShapeIn(QRectF(0, 0, M::previewWidth, kPreviewHeight));
            const QRectF r = shape.boundingRect();
            p.fillPath(shape, toQColor(Theme::System::windowBackground()));
            paintSpecularHighlight(p, shape, r, 1.0);
            p.strokePath(shape, QPen(QBrush(borderGradient(r)), 1));
        },
        this);
    previewBackdrop_->hide();
    previewBackdrop_->setGraphicsEffect(new MotionEffect(previewFrame, previewBackdrop_));
    preview_ = new StreamingPreviewView(clock_, this);
    preview_->hide();
    preview_->setGraphicsEffect(new MotionEffect(previewFrame, preview_));
    subscription_ = store_.observe([this](const RecordingFeature::State&) { render(); });
    render();
}

void FloatingRecordingContentView::render() {
    const auto& s = store_.state();
    const rt::Instant now = clock_->now();
    const bool showsPreview = M::showsStreamingPreview(s);
    // The whole stack animates a change of phase or of the live transcript panel; any other
    // change (the restart confirmation alone) takes effect at once.
    const bool animated = rendered_ && (!(s.phase == phase_) || showsPreview != showsPreview_);
    const std::optional<core::Animation> motion =
        animated ? std::optional(Theme::Animation::gentle) : std::nullopt;
    rendered_ = true;
    showsPreview_ = showsPreview;
    phase_ = s.phase;
    tint_.set(M::phaseTint(s.phase), motion, now);
    Theme::Shadows::ShadowStyle shadow = M::phaseShadow(s.phase);
    if (showsPreview_) shadow.color = core::DynamicColor(core::Rgba::clear());
    shadow_.set(shadow, motion, now);
    previewSlide_.setShown(showsPreview_, animated, now);
    const HudCard card = M::card(s);
    const bool rebuild = !hasCard_ || card != card_ ||
                         (card == HudCard::languageWarning && warning_ != s.languageWarning) ||
                         (card == HudCard::error && errorMessage_ != M::errorMessage(s));
    if (rebuild) rebuildCard(s, animated);
    updateCard(s);
    // The width follows the card's words, which may have changed on the same card.
    width_ = widthFor(s);
    if (!animated)
        cardWidth_.set(width_);
    else if (cardWidth_.target() != width_)
        cardWidth_.animate(width_, Theme::Animation::gentle, now);
    // On its way out the panel keeps its last words.
    const bool present = previewSlide_.isPresent(now);
    previewBackdrop_->setVisible(present);
    preview_->setVisible(present);
    previewBackdrop_->raise();
    preview_->raise();
    if (showsPreview_)
        preview_->update(s.liveTranscript(), s.eouDetected, s.vadSpeechDetected,
                         s.connectionUnstable, s.isConnecting);
    layoutChildren();
    ticker_->kick();
    update();
}

bool FloatingRecordingContentView::stepMotion() {
    const auto now = clock_->now();
    if (leaving_ && leaving_->transition.isSettled(now)) leaving_.reset();
    if (!previewSlide_.isPresent(now)) {
        preview_->hide();
        previewBackdrop_->hide();
    }
    // The card moves with the room the live transcript panel opens or closes.
    layoutChildren();
    return isAnimating();
}

std::optional<MotionFrame> FloatingRecordingContentView::previewMotion() const {
    const rt::Instant now = clock_->now();
    if (!previewSlide_.isPresent(now)) return std::nullopt;
    return previewSlide_.frame(kPreviewHeight, now);
}

bool FloatingRecordingContentView::isAnimating() const {
    const rt::Instant now = clock_->now();
    const bool leaving = leaving_ && !leaving_->transition.isSettled(now);
    return !entering_.isSettled(now) || leaving || (appear_ && appear_->frame(now).scale != 1) ||
           cardWidth_.isAnimating(now) || tint_.isAnimating(now) || shadow_.isAnimating(now) ||
           !previewSlide_.isSettled(now);
}

void FloatingRecordingContentView::rebuildCard(const RecordingFeature::State& s, bool animated) {
    const rt::Instant now = clock_->now();
    // Only an animated update runs the cards' transition; otherwise the old card is gone at
    // once and the new one is in place, playing only its own appear animation.
    if (!animated) leaving_.reset();
    if (content_ && animated) {
        // The card leaves fading and shrinking to 0.98 while the next one enters.
        // Its own motion is drawn by the snapshot's painting; an effect still set on it would
        // paint it a second time inside the grab.
        if (auto* effect = content_->graphicsEffect()) effect->setEnabled(false);
        Leaving leaving{content_->grab(), content_->geometry(), entering_};
        leaving.transition.leave(now);
        leaving_ = std::move(leaving);
        // A button of this card may be the sender of the action that replaced it: let its
        // signal finish before the card goes.
    }
    if (content_) {
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
        content_ = nullptr;
    }
    card_ = M::card(s);
    hasCard_ = true;
    warning_ = s.languageWarning;
    errorMessage_ = M::errorMessage(s);
    // Each closure sends exactly one action without payload.
    auto sender = [store = store_](Action a) { return [store, a] { store.send(a); }; };
    switch (card_) {
        case HudCard::empty:
            break;
        case HudCard::restartConfirmation:
            content_ = new RestartConfirmationView(
                sender(RecordingFeature::confirmRestart{}),
                sender(RecordingFeature::cancelRestartConfirmation{}), clock_, this);
            break;
        case HudCard::languageWarning:
            content_ = new LanguageWarningView(
                *s.languageWarning, sender(RecordingFeature::switchToSuggestedModel{}),
                sender(RecordingFeature::retryWithCurrentModel{}),
                sender(RecordingFeature::dismissLanguageWarning{}), clock_, this);
            break;
        case HudCard::recording:
            content_ = new RecordingView(sender(RecordingFeature::stopRecording{}),
                                         sender(RecordingFeature::cancelRecording{}), clock_, this);
            break;
        case HudCard::downloadingModel:
            content_ = new ProgressCardView(ProgressCardView::Kind::downloadingModel, clock_, this);
            break;
        case HudCard::processing:
            content_ = new ProgressCardView(ProgressCardView::Kind::processing, clock_, this);
            break;
        case HudCard::completed:
            content_ = new CompletedView(M::completedText(s),
                                         sender(RecordingFeature::retryTranscription{}), clock_,
                                         this);
            break;
        case HudCard::error:
            content_ = new ErrorView(errorMessage_, sender(RecordingFeature::startRecording{}),
                                     sender(RecordingFeature::dismissError{}), clock_, this);
            break;
    }
    entering_ = CardTransition{};
    appear_.reset();
    if (content_) {
        // Every card enters with the transition and plays its own appear animation: from
        // opacity 0, scale 0.9 and 10 points lower, along the gentle spring.
        if (animated)
            entering_.enter(now);
        else
            entering_.show();
        appear_.emplace(Theme::Animation::gentle, 0, 0, 0.9, 10);
        appear_->appear(now);
        content_->setGraphicsEffect(new MotionEffect([this] { return cardMotion(); }, content_));
        content_->show();
    }
    ticker_->kick();
}

MotionFrame FloatingRecordingContentView::cardMotion() const {
    const auto now = clock_->now();
    if (!content_ || !appear_) return {};
    return combined(entering_.frame(now), appear_->frame(now));
}

std::optional<MotionFrame> FloatingRecordingContentView::leavingMotion() const {
    if (!leaving_) return std::nullopt;
    const auto now = clock_->now();
    if (leaving_->transition.isSettled(now)) return std::nullopt;
    return leaving_->transition.frame(now);
}

void FloatingRecordingContentView::updateCard(const RecordingFeature::State& s) {
    if (auto* recording = dynamic_cast<RecordingView*>(content_))
        recording->update(s.audioLevels, s.duration);
    if (auto* progress = dynamic_cast<ProgressCardView*>(content_))
        progress->update(s.phase.modelName().value_or(""), s.duration);
    if (auto* completed = dynamic_cast<CompletedView*>(content_))
        completed->setText(M::completedText(s));
}

double FloatingRecordingContentView::widthFor(const RecordingFeature::State& s) const {
    const double width = M::contentWidth(s);
    // The completed card's words are never cut: a longer outcome widens the card.
    if (card_ != HudCard::completed || !content_) return width;
    return std::max(width, content_->sizeHint().width() + 2 * M::cardInset);
}

bool FloatingRecordingContentView::cardHeightIsFlexible() const {
    switch (card_) {
        case HudCard::processing:
        case HudCard::downloadingModel:
        case HudCard::completed:
        case HudCard::restartConfirmation:
            return true;
        default:
            return false;
    }
}

double FloatingRecordingContentView::previewHeight() const {
    return showsPreview_ ? kPreviewHeight : 0;
}

double FloatingRecordingContentView::previewRoom() const {
    return kPreviewHeight * previewSlide_.progress(clock_->now());
}

HudSize FloatingRecordingContentView::preferredSize(HudSize requested) const {
    const double inset = 2 * M::cardInset;
    double card = inset;
    if (content_) {
        const double natural = content_->sizeHint().height() + inset;
        if (card_ == HudCard::recording)
            card = 32 + inset;
        else if (cardHeightIsFlexible())
            card = std::max(requested.height - previewHeight(), natural);
        else
            card = content_->heightForWidth(static_cast<int>(width_ - inset)) > 0
                       ? content_->heightForWidth(static_cast<int>(width_ - inset)) + inset
                       : natural;
    }
    return {width_, previewHeight() + card};
}

void FloatingRecordingContentView::resizeEvent(QResizeEvent*) {
    layoutChildren();
}

void FloatingRecordingContentView::layoutChildren() {
    const double top = previewRoom();
    const double x0 = (width() - width_) / 2;
    if (previewSlide_.isPresent(clock_->now())) {
        previewBackdrop_->setGeometry(static_cast<int>((width() - M::previewWidth) / 2), 0,
                                      static_cast<int>(M::previewWidth),
                                      static_cast<int>(kPreviewHeight));
        preview_->setGeometry(static_cast<int>((width() - M::previewWidth) / 2 + M::cardInset),
                              static_cast<int>(M::cardInset),
                              static_cast<int>(M::previewWidth - 2 * M::cardInset),
                              static_cast<int>(kPreviewHeight - 2 * M::cardInset));
    }
    if (content_)
        content_->setGeometry(static_cast<int>(x0 + M::cardInset),
                              static_cast<int>(top + M::cardInset),
                              static_cast<int>(width_ - 2 * M::cardInset),
                              std::max(0, static_cast<int>(height() - top - 2 * M::cardInset)));
}

QRectF FloatingRecordingContentView::cardRect() const {
    const double top = previewRoom();
    const double w = std::clamp(cardWidth(), 0.0, static_cast<double>(width()));
    return QRectF((width() - w) / 2, top, w, std::max(0.0, height() - top));
}

QPainterPath FloatingRecordingContentView::previewShape() const {
    return previewShapeIn(
        QRectF((width() - M::previewWidth) / 2, 0, M::previewWidth, kPreviewHeight));
}

QPainterPath FloatingRecordingContentView::outline() const {
    QPainterPath path = painting::roundedRect(cardRect(), M::cornerRadius);
    // The live transcript panel where its slide has it now, on its way out as well.
    if (auto motion = previewMotion())
        path = path.united(previewShape().translated(0, motion->offsetY));
    return path;
}

void FloatingRecordingContentView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor window = toQColor(Theme::System::windowBackground());
    const QRectF card = cardRect();
    const auto shape = painting::roundedRect(card, M::cornerRadius);
    p.fillPath(shape, window);
    paintSpecularHighlight(p, card, M::cornerRadius, 1.0);
    p.fillPath(shape, toQColor(tint()));
    painting::strokeInside(p, card, M::cornerRadius, QBrush(borderGradient(card)), 1);
    if (auto leaving = leavingMotion()) {
        // The card that was replaced, fading out over the new one's entrance.
        p.save();
        p.setClipPath(shape);
        p.setOpacity(leaving->opacity);
        const QPointF centre = QRectF(leaving_->geometry).center();
        p.translate(centre);
        p.scale(leaving->scale, leaving->scale);
        p.translate(-centre);
        p.drawPixmap(leaving_->geometry.topLeft(), leaving_->pixmap);
        p.restore();
    }
}

}  // namespace velto

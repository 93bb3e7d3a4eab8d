/*
 * Builds the cards that ask about a restart, warn of an unsupported language, show a finished
 * dictation and report a failure. Each constructor lays out its card and hands the caller's
 * callbacks to the buttons, so the cards themselves decide nothing. The warning and error cards
 * share a base class: its header method makes the icon and a text column, the constructor fills
 * that column, and showEvent later starts the bounce the icon's scale is read from. Widgets are
 * made as children of the card, so they live as long as it does.
 */
#include "Velto/HUD/HudOutcomeViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/GlassButton.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/HUD/HudLiveViews.h"

namespace velto {
namespace {

// The dynamic colour is resolved here into fixed numbers, so the returned text describes the
// colour as of this call. `opacity` multiplies the colour's own alpha: a colour of alpha 0.5 with
// opacity 0.5 comes out at 0.25.
QString colorStyle(const core::DynamicColor& c, double opacity = 1) {
    QColor q = toQColor(c);
    q.setAlphaF(q.alphaF() * opacity);
    return QStringLiteral("color: rgba(%1, %2, %3, %4);")
        .arg(q.red())
        .arg(q.green())
        .arg(q.blue())
        .arg(q.alphaF());
}

// The one place the cards make their labels, so that each of them gets the plain text format. The
// parent owns the label.
QLabel* label(const QString& text, const QFont& font, const core::DynamicColor& color,
              QWidget* parent) {
    auto* l = new QLabel(text, parent);
    // The cards show outside text (an error the server sent, say): never read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    // The style sheet names only the colour, so the font set above stays in force.
    l->setStyleSheet(colorStyle(color));
    return l;
}

// Makes a text button, owned by `parent`. The object name serves for lookup and is not shown. An
// accented button marks the choice the card puts forward.
GlassButton* glassButton(const QString& title, bool accented, std::function<void()> onPress,
                         const char* name, QWidget* parent) {
    auto* b = new GlassButton(title, ButtonSize::regular, accented, parent);
    b->setObjectName(QString::fromLatin1(name));
    // Without a focus policy, neither a click nor the Tab key moves the keyboard focus to the
    // button.
    b->setFocusPolicy(Qt::NoFocus);
    // The button is also the context object, so the callback is kept with the connection and
    // released with the button. An empty callback is allowed; calling an empty std::function would
    // throw.
    QObject::connect(b, &QAbstractButton::clicked, b, [onPress = std::move(onPress)] {
        if (onPress) onPress();
    });
    return b;
}

// A 24-point round button with a 12-point icon; hovering fills its circle, colours its icon and
// grows it to 1.05, all along the press spring.
HudRoundButton* iconCircleButton(core::NucleoIcon icon, core::DynamicColor hoveredColor,
                                 core::DynamicColor hoveredFill, std::function<void()> onPress,
                                 const char* name, const QString& help,
                                 std::shared_ptr<rt::Clock> clock, QWidget* parent) {
    // The paint callback holds the dynamic colours by value and resolves them at each paint,
    // rather than once at construction. Its `hover` argument is the blend factor: at 0 the circle
    // is clear and the icon has the secondary label colour, at 1 both have their hovered colours.
    auto* b = new HudRoundButton(
        24, HoverMotion(Theme::Animation::Interactive::press, 1.05), std::move(clock),
        [icon, hoveredColor, hoveredFill](QPainter& p, const QRectF& r, double hover) {
            QPainterPath circle;
            circle.addEllipse(r);
            QColor fill = toQColor(hoveredFill);
            p.fillPath(circle, blend(QColor(0, 0, 0, 0), fill, hover));
            paintNucleoIcon(
                p, icon,
                blend(toQColor(Theme::System::secondaryLabel()), toQColor(hoveredColor), hover), r,
                12);
        },
        std::move(onPress), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(help);
    return b;
}

}  // namespace

// Lays out the question at the left and both round buttons at the right. The clock is copied into
// each button; moving it into the first would leave the second with a null pointer.
RestartConfirmationView::RestartConfirmationView(std::function<void()> onConfirm,
                                                 std::function<void()> onCancel,
                                                 std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(label(QStringLiteral("Restart?"), Theme::Typography::system(12, QFont::Medium),
                         Theme::System::label(), this));
    // The stretch takes all spare width, which pushes the two buttons to the right edge.
    row->addStretch();
    row->addWidget(iconCircleButton(core::NucleoIcon::xmark, Theme::System::label(),
                                    Theme::Colors::subtleFill(), std::move(onCancel),
                                    "cancelRestartButton", QStringLiteral("Cancel"), clock, this));
    row->addWidget(iconCircleButton(
        core::NucleoIcon::check, Theme::System::green(), Theme::System::green().opacity(0.15),
        std::move(onConfirm), "confirmRestartButton",
        QStringLiteral("Confirm restart (or press shortcut again)"), clock, this));
}

// The clock goes to the base class, which needs it for the icon. The rest is stacked from the top:
// icon, headline with message, the suggested model's button, then the two other choices side by
// side.
LanguageWarningView::LanguageWarningView(const core::LanguageWarning& warning,
                                         std::function<void()> onSwitchModel,
                                         std::function<void()> onContinueWithEnglish,
                                         std::function<void()> onDismiss,
                                         std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : BouncingIconCard(std::move(clock), parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // The header method has already put the icon into `column`, but the text column it returns
    // belongs to no layout yet. It must be added here, after the icon and before the buttons, or
    // the order on the card changes.
    auto* texts = addWarningHeader(column, QStringLiteral("Language Not Supported"));
    auto* message = label(QString::fromStdString(warning.languageName + " is not supported by " +
                                                 warning.currentModelName),
                          Theme::Typography::body(), Theme::System::secondaryLabel(), this);
    message->setObjectName(QStringLiteral("warningMessage"));
    message->setAlignment(Qt::AlignHCenter);
    // The message contains two names of unknown length, so it wraps instead of widening the card.
    message->setWordWrap(true);
    texts->addWidget(message);
    column->addLayout(texts);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(8);
    auto* switchModel = glassButton(QString::fromStdString("Use " + warning.suggestedModelName),
                                    true, std::move(onSwitchModel), "switchModelButton", this);
    switchModel->setLeadingIcon(
        GlassButtonIcon{core::NucleoIcon::arrowRight, Theme::Colors::textPrimary()});
    buttons->addWidget(switchModel, 0, Qt::AlignHCenter);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // Equal stretches on both sides of the pair keep it centred.
    row->addStretch();
    row->addWidget(glassButton(QStringLiteral("Use English"), false,
                               std::move(onContinueWithEnglish), "useEnglishButton", this));
    row->addWidget(glassButton(QStringLiteral("Cancel"), false, std::move(onDismiss),
                               "dismissWarningButton", this));
    row->addStretch();
    buttons->addLayout(row);
    column->addLayout(buttons);
}

// Centres the mark and the text, with the retry button at the right end. The label is kept in
// `text_` because setText changes it later; the other widgets are left to their parent.
CompletedView::CompletedView(const std::string& text, std::function<void()> onRetry,
                             std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(6);
    // An empty twin of the retry button on the leading side, so the mark and the text are
    // centred on the card rather than in the room the button leaves.
    auto* balance = new QWidget(this);
    // The twin takes its place in the row first, but gets its size only at the end, once the retry
    // button exists to be measured.
    row->addWidget(balance);
    row->addStretch();
    auto* mark =
        new NucleoIconView(core::NucleoIcon::circleCheck, Theme::System::green(), 13, this);
    mark->setObjectName(QStringLiteral("completedMark"));
    row->addWidget(mark);
    text_ = label(QString::fromStdString(text), Theme::Typography::system(12, QFont::Medium),
                  Theme::System::secondaryLabel(), this);
    text_->setObjectName(QStringLiteral("completedText"));
    row->addWidget(text_);
    row->addStretch();
    // Its opacity and style follow the hover along a 0.15 s ease-out; it does not grow.
    auto* retry = new HudRoundButton(
        14, HoverMotion(core::Animation::easeOut(0.15), 1), std::move(clock),
        [](QPainter& p, const QRectF& r, double hover) {
            // At rest the icon has 0.6 of the tertiary label's alpha, so an alpha of 0.5 becomes
            // 0.3. Hovering blends from there to the full label colour.
            QColor rest = toQColor(Theme::System::tertiaryLabel());
            rest.setAlphaF(rest.alphaF() * 0.6);
            paintNucleoIcon(p, core::NucleoIcon::arrowRotateClockwise,
                            blend(rest, toQColor(Theme::System::label()), hover), r, 11);
        },
        std::move(onRetry), this);
    retry->setObjectName(QStringLiteral("retryTranscriptionButton"));
    retry->setToolTip(QStringLiteral("Retry transcription"));
    row->addWidget(retry);
    // Both ends of the row now have the same width, so the two stretches share the rest evenly.
    balance->setFixedSize(retry->sizeHint());
}

// An unchanged text leaves the label alone, which spares a new layout and repaint.
void CompletedView::setText(const std::string& text) {
    const auto shown = QString::fromStdString(text);
    if (text_->text() != shown) text_->setText(shown);
}

// Has the same structure as the language warning: the base class gets the clock and supplies the
// header, and the returned text column is filled and then added below the icon.
ErrorView::ErrorView(const std::string& message, std::function<void()> onRetry,
                     std::function<void()> onDismiss, std::shared_ptr<rt::Clock> clock,
                     QWidget* parent)
    : BouncingIconCard(std::move(clock), parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* texts = addWarningHeader(column, QStringLiteral("Something went wrong"));
    auto* text = label(QString::fromStdString(message), Theme::Typography::body(),
                       Theme::System::secondaryLabel(), this);
    text->setObjectName(QStringLiteral("errorMessage"));
    text->setAlignment(Qt::AlignHCenter);
    // Wrapping makes the label's height depend on the message, so the height needs the limit
    // below. With a line spacing of 16 the label stops at 64.
    text->setWordWrap(true);
    // At most four lines; longer text is cut by the line limit.
    text->setMaximumHeight(QFontMetrics(text->font()).lineSpacing() * 4);
    texts->addWidget(text);
    column->addLayout(texts);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addStretch();
    row->addWidget(glassButton(QStringLiteral("Dismiss"), false, std::move(onDismiss),
                               "dismissErrorButton", this));
    auto* retry =
        glassButton(QStringLiteral("Try Again"), true, std::move(onRetry), "tryAgainButton", this);
    retry->setLeadingIcon(
        GlassButtonIcon{core::NucleoIcon::arrowRotateAnticlockwise, Theme::Colors::textPrimary()});
    row->addWidget(retry);
    row->addStretch();
    column->addLayout(row);
}

// The clock must not be null, since iconScale() reads it at every call. The ticker's condition
// compares with exactly 1.0, the scale of the icon at rest.
BouncingIconCard::BouncingIconCard(std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)) {
    // Until the spring settles the scale is still moving.
    ticker_ = new RepaintTicker(this, [this] { return iconScale() != 1.0; });
}

// The bounce gets its start time before the ticker is kicked, because the ticker's condition reads
// the scale that the bounce produces.
void BouncingIconCard::showEvent(QShowEvent*) {
    bounce_.appear(clock_->now());
    ticker_->kick();
}

QVBoxLayout* BouncingIconCard::addWarningHeader(QVBoxLayout* column, const QString& headline) {
    // The icon asks for its frame through this callback, so each paint sees the scale at the
    // clock's current time. Only the scale varies; the other two values stay at 1 and 0.
    auto* icon = new MotionIconView(
        core::NucleoIcon::alertWarning, Theme::System::orange(), 32,
        [this] {
            return MotionFrame{1, iconScale(), 0};
        },
        this);
    icon->setObjectName(QStringLiteral("warningIcon"));
    column->addWidget(icon, 0, Qt::AlignHCenter);
    // Made without a parent layout: the caller has to add it to `column`, which also gives it an
    // owner.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    auto* title = label(headline, Theme::Typography::headline(), Theme::System::label(), this);
    title->setAlignment(Qt::AlignHCenter);
    texts->addWidget(title);
    return texts;
}

}  // namespace velto

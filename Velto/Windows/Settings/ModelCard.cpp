/*
 * Builds and paints the card for one transcription model, with its badges, selection ring and
 * rating bars. The constructor lays out the fixed parts once; `render` then brings in what
 * changes: selection, warning and parameter rows. Parameter values come in through the owner's
 * hooks while a row is built, and a choice goes back out through the change hook. The card stores
 * no value itself, so a new choice shows after the owner calls `render` again. Hover is the one
 * visual state the card tracks on its own, and painting reads it together with the selection.
 */
#include "Velto/Windows/Settings/ModelCard.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/Windows/Settings/ElidedLabel.h"
#include "Velto/Windows/Settings/SettingsPage.h"
#include "Velto/Windows/Settings/WrappedLabel.h"

namespace velto {

namespace {

// Shared by the fill, the bevel and the rim in `paintEvent`, so their corners follow the same
// curve.
constexpr double cardRadius = 12;

// Replaces the colour's alpha instead of multiplying it: a token that is already translucent ends
// at exactly `alpha`. The colour is taken by value, so the caller's copy stays as it was.
QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// Plain text format keeps markup in a model's description or hint from being interpreted; it shows
// as typed. The label has no parent yet and gets its owner when a caller adds it to a layout.
QLabel* textLabel(const QString& value, const QFont& font, const core::DynamicColor& color,
             const char* name = nullptr) {
    auto* label = new QLabel(value);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setTokenTextColor(label, color);
    if (name) label->setObjectName(QString::fromLatin1(name));
    return label;
}

// A capsule badge: an optional icon and a short text.
QWidget* badge(const QString& title, std::optional<core::NucleoIcon> icon, bool accent,
               const char* name) {
    auto* box = new QWidget;
    box->setObjectName(QString::fromLatin1(name));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(8, 2, 8, 2);
    row->setSpacing(accent ? 4 : 2);
    const auto& color = Theme::System::secondaryLabel();
    if (icon) row->addWidget(new NucleoIconView(*icon, Theme::System::secondaryLabel(), 12));
    // `textLabel` would give the label a token colour, while the accent badge needs a fixed white,
    // so that case starts from a bare label and sets its palette and font itself.
    auto* label = accent ? new QLabel(title) : textLabel(title, Theme::Typography::caption2(), color);
    if (accent) {  // white on the accent in either appearance
        QPalette white = label->palette();
        white.setColor(QPalette::WindowText, Qt::white);
        label->setPalette(white);
        QFont medium = Theme::Typography::caption2();
        medium.setWeight(QFont::Medium);
        label->setFont(medium);
        box->setAttribute(Qt::WA_StyledBackground);
        // The accent is turned into text once, when the badge is built; `name()` gives #RRGGBB,
        // without alpha.
        box->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px;")
                               .arg(toQColor(Theme::Colors::accent()).name()));
    }
    row->addWidget(label);
    return box;
}

}  // namespace

// The ring left of a card: accent and filled with a check mark while selected.
class SelectionRing : public QWidget {
public:
    // The size fits the filled circle exactly: the 20-wide ring at (1, 3) grown by 1 on each side
    // covers x 0 to 22 and y 2 to 24. A larger ring or a thicker pen needs a larger widget.
    SelectionRing() { setFixedSize(22, 24); }
    void setSelected(bool selected) {
        // `ModelCard::render` passes the selection each time it runs, so an unchanged value skips
        // the repaint.
        if (selected == selected_) return;
        selected_ = selected;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF ring(1, 3, 20, 20);
        const QColor accent = toQColor(Theme::Colors::accent());
        if (selected_) {
            p.setPen(Qt::NoPen);
            p.setBrush(accent);
            // Grown by 1 to keep the outer size equal in both states: the unselected outline uses
            // a pen of 2 centred on the ring's edge, which also reaches 1 beyond it.
            p.drawEllipse(ring.adjusted(-1, -1, 1, 1));
            paintNucleoIcon(p, core::NucleoIcon::check, Qt::white, ring, 12);
            return;
        }
        p.setPen(QPen(withAlpha(toQColor(Theme::System::secondaryLabel()), 0.3), 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(ring);
    }

private:
    bool selected_ = false;
};

// The value is clamped while still 64 bits wide and only then narrowed to int, so a huge number
// cannot wrap: 120 becomes 100 and -5 becomes 0. The label also serves as the object name, so a
// bar can be looked up by it.
RatingBar::RatingBar(const QString& label, core::NucleoIcon icon, std::int64_t value,
                     core::DynamicColor color, QWidget* parent)
    : QWidget(parent),
      label_(label),
      icon_(icon),
      value_(static_cast<int>(std::clamp<std::int64_t>(value, 0, 100))),
      color_(std::move(color)) {
    setObjectName(label);
    // Inside the constructor this call reaches RatingBar's own `sizeHint`, even if a subclass
    // overrides it.
    setFixedSize(sizeHint());
}

QSize RatingBar::sizeHint() const {
    // Label column 70, gap 8, track 140, gap 8 and number 30 make 256. `paintEvent` repeats these
    // as fixed positions, with the track at 78 and the number at 226, so both places must change
    // together.
    return {70 + 8 + 140 + 8 + 30, 16};
}

void RatingBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor secondary = toQColor(Theme::System::secondaryLabel());
    paintNucleoIcon(p, icon_, secondary, QRectF(0, 2, 12, 12), 12);
    p.setFont(Theme::Typography::caption());
    p.setPen(secondary);
    // The text starts 4 after the 12-wide icon and ends at 70, where the label column ends.
    p.drawText(QRectF(16, 0, 54, 16), Qt::AlignLeft | Qt::AlignVCenter, label_);
    const QRectF track(78, 5, 140, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(Theme::System::quaternarySystemFill()));
    p.drawRoundedRect(track, 3, 3);
    p.setBrush(toQColor(color_));
    // The filled part is the value's share of the track: 75 gives 140 * 75 / 100 = 105. The clamp
    // in the constructor keeps it from running past the track.
    p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * value_ / 100.0, 6), 3, 3);
    p.setPen(secondary);
    p.drawText(QRectF(226, 0, 30, 16), Qt::AlignRight | Qt::AlignVCenter, QString::number(value_));
}

// The body reads `model_` and `hooks_`, because the parameters have been moved from by then. Child
// widgets are created without a parent and become the card's own when they enter a layout
// installed on it.
ModelCard::ModelCard(ModelInfo model, ModelParameterHooks hooks, QWidget* parent)
    : QAbstractButton(parent), model_(std::move(model)), hooks_(std::move(hooks)) {
    setObjectName(QString::fromStdString(model_.selectionId()));
    // The card draws no text of its own: a screen reader names it by the model.
    setAccessibleName(QString::fromStdString(model_.displayName));
    // Checked while chosen, so a screen reader says which one is; only the owner changes it.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    ring_ = new SelectionRing;
    row->addWidget(ring_, 0, Qt::AlignTop);
    auto* details = new QVBoxLayout;
    details->setSpacing(8);
    row->addLayout(details, 1);

    auto* title = new QHBoxLayout;
    // Upper case is for display only; the accessible name above keeps the model's own spelling.
    // Converting to QString first lets `toUpper` handle letters outside ASCII.
    auto* name = new ElidedLabel(QString::fromStdString(model_.displayName).toUpper());
    name->setObjectName(QStringLiteral("title"));
    name->setFont(Theme::Typography::headline());
    setTokenTextColor(name, Theme::Colors::textPrimary());
    title->addWidget(name);
    if (model_.supportsStreamingOutput)
        title->addWidget(badge(QStringLiteral("Real time"), std::nullopt, true, "realTime"));
    // The stretch takes the spare width, which pushes the provider badge to the trailing edge.
    title->addStretch();
    // Any provider other than cloud is labelled as on-device.
    const bool cloud = model_.provider == core::ModelProvider::cloud;
    title->addWidget(badge(cloud ? QStringLiteral("Cloud") : QStringLiteral("On-device"),
                           cloud ? core::NucleoIcon::cloud : core::NucleoIcon::microchip, false,
                           "provider"));
    details->addLayout(title);

    warning_ = textLabel(QString(), Theme::Typography::caption(), Theme::System::secondaryLabel(),
                    "warning");
    // Hidden until `render` receives a warning; a hidden widget takes no room in the layout.
    warning_->hide();
    details->addWidget(warning_);
    auto* description = textLabel(QString::fromStdString(model_.description),
                             Theme::Typography::callout(), Theme::System::secondaryLabel(),
                             "description");
    wrapWithinGivenWidth(description);
    details->addWidget(description);
    if (model_.attribution) {
        auto* attribution = textLabel(QString::fromStdString(*model_.attribution),
                                      Theme::Typography::caption(), Theme::System::tertiaryLabel(),
                                      "attribution");
        wrapWithinGivenWidth(attribution);
        details->addWidget(attribution);
    }
    details->addWidget(new RatingBar(QStringLiteral("Speed"), core::NucleoIcon::bolt, model_.speed,
                                     Theme::Colors::Brand::sky()));
    details->addWidget(new RatingBar(QStringLiteral("Accuracy"), core::NucleoIcon::target,
                                     model_.accuracy, Theme::System::green()));
    // The parameter rows get a container and layout of their own, so `render` can clear them
    // without touching the rest of the card, and hiding the container also removes its top margin.
    parameters_ = new QWidget;
    parameterRows_ = new QVBoxLayout(parameters_);
    parameterRows_->setContentsMargins(0, 4, 0, 0);
    parameterRows_->setSpacing(8);
    parameters_->hide();
    details->addWidget(parameters_);
    // Clicks on the texts and ratings select the card; the parameter controls keep theirs.
    for (auto* child : findChildren<QWidget*>())
        if (child != parameters_ && !parameters_->isAncestorOf(child))
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Selection changes here and not on a click: `nextCheckState` is overridden to do nothing, so a
// click just emits the signal and the owner answers by calling this.
void ModelCard::render(bool selected, const std::optional<std::string>& languageWarning) {
    selected_ = selected;
    setChecked(selected);
    ring_->setSelected(selected);
    warning_->setVisible(languageWarning.has_value());
    if (languageWarning)
        warning_->setText(QStringLiteral("\u26A0 ") + QString::fromStdString(*languageWarning));
    // The controls show the owner's stored values each time: rebuilt, they keep no copy.
    SettingsPage::clearRows(parameterRows_);
    // Only a selected card with parameters gets rows. On the others the container stays empty and
    // hidden.
    const bool showParameters = selected && !model_.parameters.empty();
    if (showParameters)
        for (const auto& definition : model_.parameters)
            parameterRows_->addWidget(parameterRow(definition));
    parameters_->setVisible(showParameters);
    update();
}

QWidget* ModelCard::parameterRow(const ModelParameterDefinition& d) {
    auto* row = new QWidget;
    row->setObjectName(QString::fromStdString(d.key));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(textLabel(QString::fromStdString(d.label), Theme::Typography::callout(),
                           Theme::System::secondaryLabel()));
    // `current` is fixed for the life of this row, and the handlers below compare against their
    // copy of it. That holds because `render` rebuilds the rows to pick up a new stored value.
    const auto current = d.currentValue(hooks_.value ? hooks_.value(d.key) : std::nullopt);
    // The key is copied so that the handler does not depend on the reference `d`. The hook is
    // looked up at click time and tested first, since calling an empty std::function throws.
    auto change = [this, key = d.key](const std::string& value) {
        if (hooks_.change) hooks_.change(key, value);
    };
    if (d.resolvedControl() == ModelParameterControl::chips) {
        auto* chips = new QHBoxLayout;
        chips->setSpacing(4);
        for (const auto& option : d.options) {
            auto* chip = new QPushButton(literalButtonText(option.label));
            chip->setObjectName(QString::fromStdString(option.value));
            chip->setCheckable(true);
            chip->setChecked(option.value == current);
            chip->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            // The chosen chip stays chosen; another one stores its value.
            connect(chip, &QPushButton::clicked, this, [chip, change, value = option.value, current] {
                // Qt toggles a checkable button before it emits `clicked`, so this undoes the
                // toggle. With "a" current, a click on "a" has unchecked it and it is checked
                // again; a click on "b" has checked it and it is unchecked until a new render
                // shows the stored value.
                chip->setChecked(value == current);
                // This comes last because storing a value can lead the owner to call `render`,
                // which clears these rows; the chip must not be used after it.
                if (value != current) change(value);
            });
            chips->addWidget(chip);
        }
        column->addLayout(chips);
    } else {
        auto* menuButton = new QToolButton;
        menuButton->setObjectName(QStringLiteral("menu"));
        menuButton->setText(literalButtonText(d.menuTitle(current)));
        menuButton->setPopupMode(QToolButton::InstantPopup);
        // The button is the menu's parent because `setMenu` does not take ownership; this way the
        // menu goes away with the row.
        auto* menu = new QMenu(menuButton);
        for (const auto& option : d.options) {
            auto* item = menu->addAction(literalButtonText(option.label));
            item->setObjectName(QString::fromStdString(option.value));
            item->setCheckable(true);
            item->setChecked(option.value == current);
            // Unlike a chip, an item does not compare with the current value: picking the chosen
            // one again also calls the change hook.
            connect(item, &QAction::triggered, this, [change, value = option.value] { change(value); });
        }
        menuButton->setMenu(menu);
        column->addWidget(menuButton, 0, Qt::AlignLeft);
    }
    if (const auto caption = d.captionText(current))
        column->addWidget(textLabel(QString::fromStdString(*caption), Theme::Typography::caption(),
                               Theme::System::tertiaryLabel(), "caption"));
    if (!(hooks_.hideExample && hooks_.hideExample(d.key))) {
        const auto example = d.exampleText(
            current, hooks_.exampleLanguageCode ? hooks_.exampleLanguageCode(d.key) : std::nullopt);
        // A missing example and an empty one are treated alike, so no bare "Example: " line
        // appears.
        if (example && !example->empty())
            column->addWidget(textLabel(QStringLiteral("Example: ") + QString::fromStdString(*example),
                                   Theme::Typography::caption2(), Theme::System::secondaryLabel(),
                                   "example"));
    }
    if (hooks_.hint)
        if (const auto hint = hooks_.hint(d.key, current); hint && !hint->empty())
            column->addWidget(textLabel(QString::fromStdString(*hint), Theme::Typography::caption2(),
                                   Theme::System::tertiaryLabel(), "hint"));
    // Done last so that it reaches the labels added above, including the optional caption, example
    // and hint. Chips and the menu button are not QLabels and stay as they are.
    for (auto* label : row->findChildren<QLabel*>()) label->setWordWrap(true);
    return row;
}

// `paintEvent` reads the flag, so each change needs an `update`; the base class still gets the
// event for its own handling.
void ModelCard::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ModelCard::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// Layers go from back to front: material, tint, highlight, bevel, rim. Selection wins over hover
// at each step, so a selected card looks the same with the pointer on it.
void ModelCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto scheme = AppearanceResolver::current();
    // Inset by 1 on each side, so a 400 by 100 card is painted as 398 by 98 and its antialiased
    // edge stays inside the widget.
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath shape;
    shape.addRoundedRect(r, cardRadius, cardRadius);
    p.fillPath(shape, toQColor(Theme::Materials::ultraThin(), scheme));
    if (selected_)
        p.fillPath(shape, withAlpha(toQColor(Theme::Colors::accent(), scheme), 0.12));
    else if (hovered_)
        p.fillPath(shape, withAlpha(toQColor(Theme::System::label(), scheme), 0.04));
    if (selected_ || hovered_) paintSpecularHighlight(p, shape, r, selected_ ? 0.6 : 0.3);
    if (selected_) paintBeveledEdge(p, r, cardRadius, 0.4, scheme);
    // Selected: the accent's gradient rim; hovered: the neutral one; else none.
    if (!selected_ && !hovered_) return;
    const auto stops = selected_ ? Theme::Skeuomorphic::selectedBorderGradient(scheme)
                                 : Theme::Skeuomorphic::borderGradient(scheme);
    QLinearGradient rim(r.topLeft(), r.bottomRight());
    rim.setColorAt(0, toQColor(stops[0]));
    rim.setColorAt(1, toQColor(stops[1]));
    const double width = selected_ ? 1.5 : 1;
    p.setPen(QPen(QBrush(rim), width));
    p.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the path moves in by half the width: at 1.5 that is 0.75,
    // and the rim's outer edge lies on the edge of the filled shape.
    p.drawRoundedRect(r.adjusted(width / 2, width / 2, -width / 2, -width / 2), cardRadius,
                      cardRadius);
}

}  // namespace velto

/*
 * Lets the user pick a spoken language and a translation target from two dropdown buttons, each
 * with its own searchable popup list. A click on a dropdown presents its popover, which rebuilds
 * its rows through languagePickerEntries when shown and on each search edit. A chosen row hands
 * its code to the picker, which hides the popover, stores and shows the code through setCodes, and
 * then tells its owner. The special codes "auto" and "" take the same path as language codes.
 * setCodes itself calls no change callback, so an owner can push state in without getting it
 * echoed back.
 */
#include "Velto/Windows/Settings/LanguageFlowPicker.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Windows/Settings/SettingsPage.h"

namespace velto {

namespace {

// Both dark variants count as dark, and other schemes get the light colours. The scheme is read on
// each call, so a repaint picks up a new appearance.
bool isDark() {
    const auto scheme = AppearanceResolver::current();
    return scheme == core::Appearance::dark || scheme == core::Appearance::vibrantDark;
}

QColor shade(bool white, double alpha) {
    QColor c = white ? QColor(Qt::white) : QColor(Qt::black);
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// `level` runs from 0 (black) to 1 (white) and is rounded, not cut off: 0.12 * 255 = 30.6 gives
// 31, and 0.95 * 255 = 242.25 gives 242.
QColor grey(double level) {
    const int v = static_cast<int>(std::lround(level * 255));
    return QColor(v, v, v);
}

// One line of the list: the name, and a check mark while it is the current choice.
class LanguagePickerRow final : public QAbstractButton {
public:
    LanguagePickerRow(const LanguagePickerEntry& entry, bool selected)
        : selected_(selected) {
        setText(QString::fromStdString(entry.name));
        // An empty code becomes "none", because an empty object name is the same as having no name
        // in Qt.
        setObjectName(QString::fromStdString(entry.code.empty() ? "none" : entry.code));
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Checked while the current choice, so a screen reader says which one is.
        setCheckable(true);
        setChecked(selected);
    }
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override { return {220, QFontMetrics(Theme::Typography::body()).height() + 16}; }

protected:
    // The base class would flip a checkable button on each click. Doing nothing here keeps the
    // checked state equal to selected_, while clicked is still emitted.
    void nextCheckState() override {}
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) p.fillRect(rect(), isDark() ? shade(true, 0.08) : shade(false, 0.05));
        const QColor color = toQColor(selected_ ? Theme::Colors::accent() : Theme::System::label());
        p.setFont(Theme::Typography::body());
        p.setPen(color);
        // The name ends 32 pixels before the right edge and the mark starts 26 before it. In a row
        // 220 wide the name gets 12 to 188 and the mark 194 to 208, so a long name can't run under
        // the mark.
        p.drawText(QRectF(12, 0, width() - 44, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (selected_)
            paintNucleoIcon(p, core::NucleoIcon::check, color,
                            QRectF(width() - 26, (height() - 14) / 2.0, 14, 14), 14);
    }

private:
    bool selected_;
};

}  // namespace

std::vector<LanguagePickerEntry> languagePickerEntries(
    const std::vector<SupportedLanguages::Language>& languages, bool includeAutoDetect,
    bool includeNoTranslation, const std::string& search) {
    const QString needle = QString::fromStdString(search);
    // Both sides are lowered, so "AUTO" keeps "Auto-detect" in the list.
    auto specialAdmits = [&](const QString& name) {
        return needle.isEmpty() || name.toLower().contains(needle.toLower(), Qt::CaseSensitive);
    };
    std::vector<LanguagePickerEntry> out;
    if (includeAutoDetect && specialAdmits(QStringLiteral("Auto-detect")))
        out.push_back({"auto", "Auto-detect"});
    if (includeNoTranslation && specialAdmits(QStringLiteral("No translation")))
        out.push_back({"", "No translation"});
    for (const auto& l : languages)
        if (needle.isEmpty() || QString::fromStdString(l.name).contains(needle, Qt::CaseInsensitive))
            out.push_back({l.code, l.name});
    return out;
}

// Builds the search bar and the scroll area once; later only the contents of rows_ change.
// languages_ stays complete, since each search filters the full list again.
LanguagePickerPopover::LanguagePickerPopover(std::vector<SupportedLanguages::Language> languages,
                                             bool includeAutoDetect, bool includeNoTranslation,
                                             QWidget* parent)
    : QFrame(parent, Qt::Popup),
      languages_(std::move(languages)),
      autoDetect_(includeAutoDetect),
      noTranslation_(includeNoTranslation) {
    setFixedWidth(220);
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 8, 8, 8);
    bar->setSpacing(8);
    bar->addWidget(new NucleoIconView(core::NucleoIcon::searchContent, Theme::System::secondaryLabel(), 14));
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QStringLiteral("Search languages"));
    search_->setFrame(false);
    search_->setFont(Theme::Typography::body());
    bar->addWidget(search_, 1);
    column->addLayout(bar);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(300);
    auto* list = new QWidget;
    rows_ = new QVBoxLayout(list);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    // Without this a short result would be spread over the full height of the list, which the
    // scroll area stretches.
    rows_->setAlignment(Qt::AlignTop);
    scroll->setWidget(list);
    column->addWidget(scroll);
    connect(search_, &QLineEdit::textChanged, this, [this] { fill(); });
}

// selected_ must be set before the rows are built, as fill() compares each code with it. Clearing
// the search emits textChanged, and so refills, only if there was text; the direct fill() covers a
// search that was already empty.
void LanguagePickerPopover::present(const std::string& selectedCode, QWidget* below) {
    selected_ = selectedCode;
    search_->clear();
    fill();
    // Set at each presentation, so the background matches the appearance at that moment.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, grey(isDark() ? 0.12 : 0.98));
    setPalette(palette);
    setAutoFillBackground(true);
    // A popup is a window of its own, so it is placed in screen coordinates: at the dropdown's
    // lower left corner, 4 pixels down. Without `below` it is not moved.
    if (below) move(below->mapToGlobal(QPoint(0, below->height() + 4)));
    resize(220, 360);
    show();
    search_->setFocus();
}

// Qt also gets here when the popup closes itself, on a click outside or Escape, so onHide doesn't
// depend on a row being chosen.
void LanguagePickerPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (onHide) onHide();
}

void LanguagePickerPopover::fill() {
    SettingsPage::clearRows(rows_);
    const auto entries = languagePickerEntries(languages_, autoDetect_, noTranslation_,
                                               search_->text().toStdString());
    for (const auto& entry : entries) {
        auto* row = new LanguagePickerRow(entry, entry.code == selected_);
        // The code is captured by value because `entries` is gone by the time of a click. Nothing
        // is closed or repainted here: closing is up to onSelect, and the check mark moves at the
        // next fill().
        connect(row, &QAbstractButton::clicked, this, [this, code = entry.code] {
            selected_ = code;
            if (onSelect) onSelect(code);
        });
        rows_->addWidget(row);
        // The special rows are set apart from the languages.
        if (entry.code == "auto" || entry.code.empty()) {
            auto* line = new QFrame;
            line->setFrameShape(QFrame::HLine);
            line->setContentsMargins(12, 0, 0, 0);
            rows_->addWidget(line);
        }
    }
}

LanguageDropdown::LanguageDropdown(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Text and icon both feed sizeHint and the size policy is fixed, so the layout has to be told to
// ask for the size again.
void LanguageDropdown::setLabel(const QString& text, std::optional<core::NucleoIcon> icon) {
    setText(text);
    icon_ = icon;
    updateGeometry();
    update();
}

void LanguageDropdown::setOpen(bool open) {
    open_ = open;
    update();
}

// The sum mirrors paintEvent: margin 12, icon and gap 22 if there is one, text, gap 8, chevron 10,
// margin 12. Text 80 wide gives 122, or 144 with an icon, and painting leaves it 122 - 12 - 30 =
// 80 or 144 - 34 - 30 = 80. Change both together, the Medium weight included, or the text is cut.
QSize LanguageDropdown::sizeHint() const {
    QFont font = Theme::Typography::body();
    font.setWeight(QFont::Medium);
    const QFontMetrics metrics(font);
    const int iconWidth = icon_ ? 14 + 8 : 0;
    return {12 + iconWidth + metrics.horizontalAdvance(text()) + 8 + 10 + 12,
            std::max(metrics.height(), 14) + 16};
}

void LanguageDropdown::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDark();
    const bool emphasised = open_ || underMouse();
    // Half a pixel in on each side, so the 1-pixel pen, centred on the path, covers whole pixels
    // and stays inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, 8, 8);
    p.fillPath(shape, grey(dark ? (emphasised ? 0.25 : 0.2) : (emphasised ? 0.92 : 0.95)));
    // The glare fades out 20 pixels below the top edge; further down the gradient goes on with its
    // last, transparent colour.
    QLinearGradient glare(r.topLeft(), QPointF(r.left(), r.top() + 20));
    glare.setColorAt(0, shade(true, emphasised ? 0.2 : 0.12));
    glare.setColorAt(1, shade(true, 0));
    p.fillPath(shape, glare);
    QLinearGradient rim(r.topLeft(), r.bottomRight());
    // `dark` is passed as the white flag: the rim is white on a dark scheme and black on a light
    // one.
    rim.setColorAt(0, shade(dark, dark ? (emphasised ? 0.45 : 0.3) : (emphasised ? 0.15 : 0.1)));
    rim.setColorAt(1, shade(dark, dark ? (emphasised ? 0.2 : 0.12) : (emphasised ? 0.08 : 0.05)));
    p.setPen(QPen(QBrush(rim), 1));
    p.drawPath(shape);
    double x = 12;
    if (icon_) {
        paintNucleoIcon(p, *icon_, toQColor(Theme::Colors::accent()),
                        QRectF(x, (height() - 14) / 2.0, 14, 14), 14);
        x += 22;
    }
    QFont font = Theme::Typography::body();
    font.setWeight(QFont::Medium);
    p.setFont(font);
    p.setPen(toQColor(Theme::Colors::textPrimary()));
    p.drawText(QRectF(x, 0, width() - x - 30, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    const QRectF chevron(width() - 22, (height() - 10) / 2.0, 10, 10);
    p.save();
    if (open_) {  // pointing up
        // Rotation turns about the origin, so the chevron's centre is moved there and back again.
        p.translate(chevron.center());
        p.rotate(180);
        p.translate(-chevron.center());
    }
    paintNucleoIcon(p, core::NucleoIcon::chevronDown,
                    toQColor(emphasised ? Theme::System::label() : Theme::System::secondaryLabel()),
                    chevron, 10);
    p.restore();
}

LanguageFlowPicker::LanguageFlowPicker(std::vector<SupportedLanguages::Language> languages,
                                       bool allowAutoDetect, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    source_ = new LanguageDropdown;
    source_->setObjectName(QStringLiteral("source"));
    arrow_ = new NucleoIconView(core::NucleoIcon::arrowRight, Theme::System::secondaryLabel(), 14);
    arrow_->setObjectName(QStringLiteral("arrow"));
    target_ = new LanguageDropdown;
    target_->setObjectName(QStringLiteral("target"));
    row->addWidget(source_);
    row->addWidget(arrow_);
    row->addWidget(target_);
    row->addStretch();
    // The source list takes a copy and the target list then takes the original by move. In the
    // other order the source list would be empty.
    sourcePopover_ = new LanguagePickerPopover(languages, allowAutoDetect, false, this);
    sourcePopover_->setObjectName(QStringLiteral("sourcePopover"));
    targetPopover_ = new LanguagePickerPopover(std::move(languages), false, true, this);
    targetPopover_->setObjectName(QStringLiteral("targetPopover"));
    // While the list is visible a click only hides it, and onHide then resets the chevron.
    connect(source_, &QAbstractButton::clicked, this, [this] {
        if (sourcePopover_->isVisible()) return sourcePopover_->hide();
        sourcePopover_->present(sourceCode_, source_);
        source_->setOpen(true);
    });
    connect(target_, &QAbstractButton::clicked, this, [this] {
        if (targetPopover_->isVisible()) return targetPopover_->hide();
        targetPopover_->present(targetCode_, target_);
        target_->setOpen(true);
    });
    // However a list closes (a choice, a click outside), its dropdown's chevron turns back.
    sourcePopover_->onHide = [this] { source_->setOpen(false); };
    targetPopover_->onHide = [this] { target_->setOpen(false); };
    // Hiding comes first and turns the chevron back through onHide. The codes are stored before
    // the owner is told, so a callback that reads this widget or calls setCodes meets the new
    // state.
    sourcePopover_->onSelect = [this](const std::string& code) {
        sourcePopover_->hide();
        setCodes(code, targetCode_);
        if (onSourceChange) onSourceChange(code);
    };
    targetPopover_->onSelect = [this](const std::string& code) {
        targetPopover_->hide();
        setCodes(sourceCode_, code);
        if (onTargetChange) onTargetChange(code);
    };
    // Labels the untouched picker: "auto" and "" show as "Auto-detect" and "No translation",
    // without the earth.
    setCodes(sourceCode_, targetCode_);
}

// A target equal to the source counts as no translation: "de" to "de" is inactive, "auto" to "de"
// is active.
bool LanguageFlowPicker::isTranslationActive() const {
    return !targetCode_.empty() && targetCode_ != sourceCode_;
}

// Both codes are stored before isTranslationActive reads them. Both dropdowns and the arrow are
// redone each time, because a new source alone can switch translation: with target "de", the earth
// goes away once the source becomes "de" too.
void LanguageFlowPicker::setCodes(const std::string& source, const std::string& translateTo) {
    sourceCode_ = source;
    targetCode_ = translateTo;
    const bool active = isTranslationActive();
    source_->setLabel(source == "auto" ? QStringLiteral("Auto-detect")
                                       : QString::fromStdString(SupportedLanguages::displayName(source)),
                      std::nullopt);
    target_->setLabel(translateTo.empty()
                          ? QStringLiteral("No translation")
                          : QString::fromStdString(SupportedLanguages::displayName(translateTo)),
                      active ? std::optional(core::NucleoIcon::earth) : std::nullopt);
    arrow_->setColor(active ? Theme::Colors::accent() : Theme::System::secondaryLabel());
}

}  // namespace velto

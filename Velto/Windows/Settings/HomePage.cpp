#include "Velto/Windows/Settings/HomePage.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QVBoxLayout>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/Windows/Settings/GeneralPage.h"

namespace velto {

namespace {

using core::NucleoIcon;

// A checklist row's content: the icon in the accent colour in a frame 24 wide, the title over
// the subtitle of a row that leads somewhere, then its chevron; `trailing` ends a row that does
// not (the shortcut's badge).
void checklistContent(QWidget* row, NucleoIcon icon, const QString& title, const QString& subtitle,
                      QWidget* trailing) {
    auto* content = new QHBoxLayout(row);
    content->setContentsMargins(12, 8, 12, 8);
    content->setSpacing(12);
    auto* glyph = new NucleoIconView(icon, Theme::Colors::accent(), 18, row);
    glyph->setFixedWidth(24);
    content->addWidget(glyph);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    const auto line = [&](const QString& text, const char* name, const QFont& font,
                          const core::DynamicColor& color) {
        auto* label = new QLabel(text, row);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        label->setFont(font);
        setTokenTextColor(label, color);
        texts->addWidget(label);
    };
    line(title, "title", Theme::Typography::body(), Theme::Colors::textPrimary());
    if (!trailing)
        line(subtitle, "subtitle", Theme::Typography::caption(), Theme::Colors::textSecondary());
    content->addLayout(texts);
    content->addStretch();
    content->addWidget(trailing ? trailing
                                : new NucleoIconView(NucleoIcon::chevronRight,
                                                     Theme::Colors::textTertiary(), 12, row));
    // The row is the one control: the click and the hover are its own.
    for (auto* child : row->findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The hairline around the badge and the hovered row.
const core::DynamicColor& hairline() {
    static const core::DynamicColor color(core::Rgba::white(0.1));
    return color;
}

// A button as large as the row its layout holds (a push button's size is its own text's) that
// draws only its hover: the material under a hairline. No style sheet: one on the button would
// reset its labels' colours at each change of appearance.
class ChecklistButton final : public QPushButton {
public:
    ChecklistButton() { setAttribute(Qt::WA_Hover); }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!underMouse()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(toQColor(hairline()), 0.5));
        p.setBrush(toQColor(Theme::Materials::ultraThin()));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 8, 8);
    }
};

QString cssColor(const core::DynamicColor& color) {
    return toQColor(color).name(QColor::HexArgb);
}

}  // namespace

HomePage::HomePage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                   std::function<void(SettingsViewTab)> selectTab, QWidget* parent)
    : SettingsPage(router, environment, parent) {
    auto& start = section(QStringLiteral("Get started"));
    start.setSpacing(8);
    // "Start recording" leads nowhere: a row without hover, its shortcut in a badge.
    auto* first = new QWidget;
    first->setObjectName(QStringLiteral("Start recording"));
    shortcut_ = new QLabel(first);
    shortcut_->setObjectName(QStringLiteral("shortcut"));
    shortcut_->setTextFormat(Qt::PlainText);
    QFont mono = Theme::Typography::caption();
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    shortcut_->setFont(mono);
    // A style sheet holds the palette the widget had when it was styled: made again in each
    // appearance.
    setTokenStyleSheet(shortcut_, [] {
        return QStringLiteral(
                   "QLabel { color: %1; background: %2; border: 0.5px solid %3;"
                   " border-radius: 6px; padding: 4px 8px; }")
            .arg(cssColor(Theme::Colors::textSecondary()), cssColor(Theme::Materials::ultraThin()),
                 cssColor(hairline()));
    });
    checklistContent(first, NucleoIcon::mediaRecord, QStringLiteral("Start recording"), {},
                     shortcut_);
    start.addWidget(first);
    for (const auto& [icon, title, subtitle, tab] :
         {std::tuple{NucleoIcon::keyboard, "Customize shortcuts",
                     "Configure keyboard and mouse shortcuts", SettingsViewTab::general},
          std::tuple{NucleoIcon::microchip, "Select a model", "Choose your transcription engine",
                     SettingsViewTab::model},
          std::tuple{NucleoIcon::book, "Add vocabulary", "Improve accuracy with custom words",
                     SettingsViewTab::vocabulary}}) {
        auto* row = new ChecklistButton;
        row->setObjectName(QString::fromUtf8(title));
        row->setAccessibleName(QString::fromUtf8(title));
        row->setAccessibleDescription(QString::fromUtf8(subtitle));
        row->setFlat(true);
        checklistContent(row, icon, QString::fromUtf8(title), QString::fromUtf8(subtitle), nullptr);
        connect(row, &QPushButton::clicked, this, [selectTab, tab = tab] { selectTab(tab); });
        start.addWidget(row);
    }
    auto& news = section(QStringLiteral("What's new"));
    changelog_ = new QVBoxLayout;
    news.addLayout(changelog_);
}

void HomePage::render(const SettingsFeature::State& s) {
    const auto shortcut = environment().shortcuts
                              ? environment().shortcuts->shortcut(primaryShortcut())
                              : std::nullopt;
    shortcut_->setText(shortcut ? QString::fromStdString(shortcut->displayText())
                                : QStringLiteral("No shortcut set"));
    if (rendered_ && shown_ == s.changelogEntries && shownLoading_ == s.isLoadingChangelog) return;
    rendered_ = true;
    shown_ = s.changelogEntries;
    shownLoading_ = s.isLoadingChangelog;
    clearRows(changelog_);
    if (!s.changelogEntries.empty()) {
        for (const auto& entry : s.changelogEntries) {
            auto* row = new QLabel(QString::fromStdString(entry.date + "  " + entry.title + "\n" +
                                                          entry.description));
            // The server's words, shown as written: never markup, which could name a file to load.
            row->setTextFormat(Qt::PlainText);
            row->setWordWrap(true);
            changelog_->addWidget(row);
        }
    } else {
        changelog_->addWidget(caption(s.isLoadingChangelog
                                          ? QStringLiteral("Loading...")
                                          : QStringLiteral("No changelog entries available")));
    }
}

}  // namespace velto

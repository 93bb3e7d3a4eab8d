#include "Velto/Windows/Settings/HomePage.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/Windows/Settings/GeneralPage.h"

namespace velto {

HomePage::HomePage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                   std::function<void(SettingsViewTab)> selectTab, QWidget* parent)
    : SettingsPage(router, environment, parent) {
    auto& start = section(QStringLiteral("Get started"));
    auto* first = new QHBoxLayout;
    first->addWidget(new QLabel(QStringLiteral("Start recording")));
    first->addStretch();
    shortcut_ = new QLabel;
    shortcut_->setObjectName(QStringLiteral("shortcut"));
    first->addWidget(shortcut_);
    start.addLayout(first);
    for (const auto& [title, subtitle, tab] :
         {std::tuple{"Customize shortcuts", "Configure keyboard and mouse shortcuts",
                     SettingsViewTab::general},
          std::tuple{"Select a model", "Choose your transcription engine", SettingsViewTab::model},
          std::tuple{"Add vocabulary", "Improve accuracy with custom words",
                     SettingsViewTab::vocabulary}}) {
        auto* row = new QPushButton(QString::fromUtf8(title) + "\n" + QString::fromUtf8(subtitle));
        row->setObjectName(QString::fromUtf8(title));
        row->setFlat(true);
        // A style sheet holds the palette the button had when it was styled: its text colour is
        // the theme's, made again in each appearance.
        setTokenStyleSheet(row, [] {
            return QStringLiteral("QPushButton { text-align: left; padding: 8px 12px; color: %1; }")
                .arg(toQColor(Theme::Colors::textPrimary()).name(QColor::HexArgb));
        });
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

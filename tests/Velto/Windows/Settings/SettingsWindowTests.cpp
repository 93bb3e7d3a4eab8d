#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QFontInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStackedWidget>
#include <QDate>
#include <QFontMetricsF>
#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QToolButton>
#include <QMouseEvent>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "Velto/DesignSystem/AccentToggle.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/VocabularyPillView.h"
#include "Velto/HUD/HudPanelLayout.h"
#include "Velto/Services/Modes/CustomModeClient.h"
#include "Velto/Services/Modes/ModesServices.h"
#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "Velto/Services/Transcription/LocalStreamingModelLoader.h"
#include "Velto/Services/Transcription/ModelDownloadManager.h"
#include "Velto/Services/Transcription/ParakeetASRLoader.h"
#include "Velto/Services/Transcription/ParakeetModel.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "Velto/Windows/Settings/AccountPage.h"
#include "Velto/Windows/Settings/BehaviorPage.h"
#include "Velto/Windows/Settings/GeneralPage.h"
#include "Velto/Windows/Settings/HomePage.h"
#include "Velto/Windows/Settings/LanguageFlowPicker.h"
#include "Velto/Windows/Settings/LanguagePage.h"
#include "Velto/Windows/Settings/ModeEditorParts.h"
#include "Velto/Windows/Settings/ModelCard.h"
#include "Velto/Windows/Settings/ModelsPage.h"
#include "Velto/Windows/Settings/ModesPage.h"
#include "Velto/Windows/Settings/SelectableCard.h"
#include "Velto/Windows/Settings/VocabularyPage.h"
#include "VeltoCore/Support/CalendarEnvironment.h"
#include "devserver/ModesServer.h"
#include "devserver/TestServer.h"
#include "runtime/Dependencies.h"
#include "runtime/Task.h"
#include "tests/Velto/Services/Modes/ModesTestSupport.h"
#include "tests/Velto/Services/Transcription/OnDeviceTestSupport.h"
#include "tests/Velto/Windows/Settings/SettingsTestSupport.h"
#include "tests/platform/net/NetTestSupport.h"
#include "tests/support/ColourContrast.h"
#include "tests/support/MarkupTexts.h"
#include "tests/support/SettingsOnASmallDisk.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TempDir.h"

namespace velto {
namespace {

using test::SettingsWindowFixture;
using Tab = SettingsViewTab;
using F = SettingsFeature;

TEST(SettingsTabs, RawValuesTitlesAndConversion) {
    std::vector<std::string> titles;
    for (auto tab : allSettingsViewTabs()) {
        titles.push_back(title(tab));
        EXPECT_EQ(settingsViewTab(rawValue(tab)), tab);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Home", "General", "Model", "Language", "Behavior",
                                                "Vocabulary", "Modes", "Account", "History"}));
    for (const char* refused : {"Modes", " modes", "", "settings"})
        EXPECT_EQ(settingsViewTab(refused), std::nullopt) << refused;
}

// --- The window ---------------------------------------------------------------------------

class SettingsWindowTest : public SettingsWindowFixture {};

TEST_F(SettingsWindowTest, PendingTabIsShownAndConsumedOnlyWhenItNamesAPage) {
    struct Case {
        std::string pending;
        Tab shown;
        std::string left;
    };
    for (const auto& c : std::vector<Case>{{"vocabulary", Tab::vocabulary, ""},
                                           {"account", Tab::account, ""},
                                           {"history", Tab::home, "history"},
                                           {"Vocabulary", Tab::home, "Vocabulary"},
                                           {"", Tab::home, ""}}) {
        pages.defaults->set(pendingSettingsTabKey, rt::PreferenceValue(c.pending));
        window().show();
        EXPECT_EQ(window().selectedTab(), c.shown) << c.pending;
        EXPECT_EQ(rt::coerceString(pages.defaults->object(pendingSettingsTabKey)).value_or(""),
                  c.left)
            << c.pending;
        window().hide();
    }
    // Every opening told the feature to load and observe.
    EXPECT_EQ(pages.sentOf<F::onAppear>().size(), 5u);
}

TEST_F(SettingsWindowTest, ReopeningStartsOnHomeAndHistoryOpensTheHistoryWindow) {
    window().show();
    window().selectTab(Tab::modes);
    window().hide();
    window().show();
    EXPECT_EQ(window().selectedTab(), Tab::home);

    window().selectTab(Tab::language);
    auto* history = static_cast<QAbstractButton*>(window().sidebar().row(Tab::history));
    history->click();
    EXPECT_EQ(historyOpened, 1);
    EXPECT_EQ(window().selectedTab(), Tab::language);
    EXPECT_TRUE(static_cast<QAbstractButton*>(window().sidebar().row(Tab::language))->isChecked());
}

TEST_F(SettingsWindowTest, SidebarRowsSelectTabsAndTheAccountButtonFollowsSignIn) {
    window().show();
    static_cast<QAbstractButton*>(window().sidebar().row(Tab::behavior))->click();
    EXPECT_EQ(window().selectedTab(), Tab::behavior);
    EXPECT_FALSE(window().sidebar().accountButton()->isVisibleTo(&window()));
    pages.set([](auto& s) {
        s.isAuthenticated = true;
        s.userName = "Ada Lovelace";
    });
    EXPECT_TRUE(window().sidebar().accountButton()->isVisibleTo(&window()));
    // Tab rows send nothing to the store.
    EXPECT_TRUE(pages.sentOf<F::selectTab>().empty());
}

TEST_F(SettingsWindowTest, SigningInKeepsTheSidebarWidth) {
    window().show();
    QApplication::processEvents();
    const int before = window().sidebar().width();
    EXPECT_EQ(before, 220);
    pages.set([](auto& s) {
        s.isAuthenticated = true;
        s.userName = "Maximiliana Konstantinopolitanischer-Wasserkessel";
        s.userEmail = "maximiliana.konstantinopolitanischer@example-long-domain.org";
    });
    QApplication::processEvents();
    EXPECT_TRUE(window().sidebar().accountButton()->isVisibleTo(&window()));
    EXPECT_EQ(window().sidebar().width(), before);
}

// --- General ------------------------------------------------------------------------------

class GeneralPageTest : public SettingsWindowFixture {};

// Drops the combo box's list down and checks that a row other than the chosen one (which is
// highlighted) reads: its background takes `text` at WCAG's 4.5:1 or more, and so does the ink
// drawn on it. The list, as rendered, is saved as `screenshot` under VELTO_SCREENSHOTS.
void expectDropDownListReads(QComboBox& box, const QColor& text, const QString& screenshot) {
    box.showPopup();
    QWidget* list = box.view()->window();
    ASSERT_TRUE(list->isVisible());
    const QImage image = list->grab().toImage();
    if (const char* dir = std::getenv("VELTO_SCREENSHOTS"))
        image.save(QStringLiteral("%1/%2.png").arg(QString::fromLocal8Bit(dir), screenshot));
    const QModelIndex other = box.model()->index((box.currentIndex() + 1) % box.count(), 0);
    const QRect row = QRect(box.view()->viewport()->mapTo(list, box.view()->visualRect(other).topLeft()),
                            box.view()->visualRect(other).size()) &
                      image.rect();
    const QColor background = testing::commonColour(image, row);
    EXPECT_GE(testing::contrastRatio(testing::paintedOver(text, background), background), 4.5);
    EXPECT_GE(testing::contrastRatio(testing::inkAgainst(image, row, background), background), 4.5);
    box.hidePopup();
}

TEST_F(GeneralPageTest, InputDevicesAndTheirCaption) {
    auto& page = open<GeneralPage>(Tab::general);
    auto* devices = child<QComboBox>(page, "Input Device");
    EXPECT_EQ(devices->count(), 0);
    child<QPushButton>(page, "Refresh Devices")->click();
    EXPECT_EQ(pages.sentOf<F::refreshAudioDevices>().size(), 1u);

    pages.set([](auto& s) {
        s.audioDevices = {{7, "mic-a", "Desk Microphone"}, {9, "mic-b", "Headset"}};
        s.selectedAudioDeviceId = 9;
    });
    ASSERT_EQ(devices->count(), 2);
    EXPECT_EQ(devices->itemText(0), QStringLiteral("Desk Microphone"));
    EXPECT_EQ(devices->currentText(), QStringLiteral("Headset"));
    devices->setCurrentIndex(0);
    emit devices->activated(0);
    ASSERT_EQ(pages.sentOf<F::selectAudioDevice>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::selectAudioDevice>()[0].id, 7u);
}

// Where the dictation HUD stands after the choices on the page, as the HUD places itself from
// the same defaults on a screen whose visible frame sits above a 25-point dock.
TEST_F(GeneralPageTest, AWindowPositionChoicePlacesTheHudUntilDraggedAndResetBringsItBack) {
    const HudRect visible{0, 25, 1440, 875};
    const HudSize hud{200, 48};
    auto hudFrame = [&] {
        return HudPanelLayout::placement(hud, visible,
                                         HudPanelLayout::savedRelativePosition(pages.defaults),
                                         HudPanelLayout::preset(*pages.defaults));
    };
    auto drag = [&](const HudRect& to) {
        HudPanelLayout::saveRelativePosition(pages.defaults,
                                             HudPanelLayout::relativePosition(to, visible));
    };
    const HudRect bottomCentre{620, 105, 200, 48};
    const HudRect topRight{1440 - 80 - 200, 900 - 80 - 48, 200, 48};
    const HudRect dragged{260, 462.5, 200, 48};
    ASSERT_EQ(hudFrame(), bottomCentre);
    drag(dragged);
    ASSERT_EQ(hudFrame(), dragged);

    auto& page = open<GeneralPage>(Tab::general);
    auto* position = child<QComboBox>(page, "Window Position");
    position->setCurrentIndex(position->findText(QStringLiteral("Top Right")));
    emit position->activated(position->currentIndex());
    pages.settle();
    EXPECT_EQ(hudFrame(), topRight);

    drag(dragged);
    pages.settle();
    EXPECT_EQ(hudFrame(), dragged);

    child<QPushButton>(page, "Reset Window Position")->click();
    pages.settle();
    EXPECT_EQ(position->currentText(), QStringLiteral("Bottom Center"));
    EXPECT_EQ(hudFrame(), bottomCentre);
}

TEST_F(GeneralPageTest, ShortcutModeWindowPositionAndReset) {
    auto& page = open<GeneralPage>(Tab::general);
    auto& s = pages.state();
    child<QPushButton>(page, "Push to Talk")->click();
    EXPECT_EQ(s.settings.shortcutModeRaw, "pushToTalk");
    EXPECT_EQ(shortcutModeCaption("pushToTalk"), "Hold to record, release to stop");
    EXPECT_EQ(shortcutModeCaption("other"), "Click to start/stop recording");

    auto* position = child<QComboBox>(page, "Window Position");
    position->setCurrentIndex(2);
    emit position->activated(2);
    // Through the feature: its state holds the choice at once, the store once the write ran.
    ASSERT_FALSE(pages.sentOf<F::binding>().empty());
    EXPECT_EQ(pages.sentOf<F::binding>().back(),
              (F::binding{F::Setting::windowPosition, std::string("Top Right")}));
    EXPECT_EQ(s.settings.windowPosition, "Top Right");
    pages.settle();
    EXPECT_EQ(rt::coerceString(pages.defaults->object("windowPosition")), "Top Right");
    EXPECT_EQ(position->currentText(), QStringLiteral("Top Right"));
    EXPECT_EQ(shownWindowPosition(""), "Bottom Center");
    child<QPushButton>(page, "Reset Window Position")->click();
    EXPECT_EQ(pages.sentOf<F::resetWindowPosition>().size(), 1u);

    shortcuts->setShortcut(primaryShortcut(), Shortcut{Qt::Key_R, Qt::ControlModifier});
    shortcuts->setShortcut(secondaryShortcut(), Shortcut{Qt::Key_T, Qt::ControlModifier});
    child<QPushButton>(page, "Reset to Default")->click();
    EXPECT_EQ(shortcuts->shortcut(primaryShortcut()), primaryShortcut().defaultShortcut);
    EXPECT_EQ(shortcuts->shortcut(secondaryShortcut()), std::nullopt);
    EXPECT_EQ(s.settings.shortcutModeRaw, "toggle");
}

// "Reset to Default" when another application holds the default combination, as the desktop's
// grabs refuse it: the primary row keeps its combination and says why under it, as for a
// recorded one; the secondary is cleared all the same. The refusal was dropped: the old
// combination stayed with no word, as if the reset had done nothing.
TEST_F(GeneralPageTest, ResetToADefaultHeldElsewhereSaysSoUnderItsRow) {
    struct HeldElsewhere final : ShortcutStore {
        std::optional<Shortcut> shortcut(const ShortcutName& name) const override {
            return inner.shortcut(name);
        }
        std::optional<std::string> setShortcut(const ShortcutName& name,
                                               std::optional<Shortcut> s) override {
            if (s == primaryShortcut().defaultShortcut)
                return "This shortcut is used by another application. Choose a different one.";
            return inner.setShortcut(name, s);
        }
        InMemoryShortcutStore inner;
    };
    auto store = std::make_shared<HeldElsewhere>();
    store->setShortcut(primaryShortcut(), Shortcut{Qt::Key_R, Qt::ControlModifier});
    store->setShortcut(secondaryShortcut(), Shortcut{Qt::Key_T, Qt::ControlModifier});
    environment.shortcuts = store;
    auto& page = open<GeneralPage>(Tab::general);
    std::vector<QWidget*> rows;  // primary, secondary
    for (auto* widget : page.findChildren<QWidget*>())
        if (dynamic_cast<LabeledShortcutRecorder*>(widget)) rows.push_back(widget);
    ASSERT_EQ(rows.size(), 2u);
    auto refusal = [](QWidget* row) { return row->findChild<QLabel*>(QStringLiteral("refusal")); };

    child<QPushButton>(page, "Reset to Default")->click();
    EXPECT_EQ(store->shortcut(primaryShortcut()), (Shortcut{Qt::Key_R, Qt::ControlModifier}));
    EXPECT_FALSE(refusal(rows[0])->isHidden());
    EXPECT_EQ(refusal(rows[0])->text(),
              QStringLiteral("This shortcut is used by another application. Choose a different one."));
    EXPECT_EQ(rows[0]->findChild<ShortcutRecorderView*>()->text(), QStringLiteral("Ctrl+R"));
    EXPECT_EQ(store->shortcut(secondaryShortcut()), std::nullopt);
    EXPECT_TRUE(refusal(rows[1])->isHidden());
    EXPECT_EQ(rows[1]->findChild<ShortcutRecorderView*>()->text(), QStringLiteral("Click to record"));
    EXPECT_EQ(pages.state().settings.shortcutModeRaw, "toggle");
}

// A segment is selected only by its own tag, and the hold caption shows only for "pushToTalk":
// any other stored text selects no segment and shows the toggle caption, and stays stored.
TEST_F(GeneralPageTest, TheModeSegmentsAndCaptionFollowTheStoredModeExactly) {
    auto& page = open<GeneralPage>(Tab::general);
    const struct {
        const char* stored;
        bool toggle, pushToTalk;
    } rows[] = {
        {"pushToTalk", false, true}, {"toggle", true, false},   {"Push to Talk", false, false},
        {"push to talk", false, false}, {"Toggle", false, false}, {"", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored);
        pages.set([&](auto& s) { s.settings.shortcutModeRaw = row.stored; });
        EXPECT_EQ(child<QPushButton>(page, "Toggle")->isChecked(), row.toggle);
        EXPECT_EQ(child<QPushButton>(page, "Push to Talk")->isChecked(), row.pushToTalk);
        EXPECT_EQ(child<QLabel>(page, "modeCaption")->text().toStdString(),
                  row.pushToTalk ? "Hold to record, release to stop"
                                 : "Click to start/stop recording");
        EXPECT_EQ(shortcutModeCaption(row.stored),
                  row.pushToTalk ? "Hold to record, release to stop"
                                 : "Click to start/stop recording");
        pages.settle();
        EXPECT_EQ(rt::coerceString(pages.defaults->object("shortcutModeRaw")), row.stored);
    }
    // From no segment, a click selects its own.
    child<QPushButton>(page, "Toggle")->click();
    EXPECT_TRUE(child<QPushButton>(page, "Toggle")->isChecked());
    EXPECT_EQ(pages.state().settings.shortcutModeRaw, "toggle");
}

TEST_F(GeneralPageTest, AppearanceAppliesAtOnceAndPersists) {
    auto& page = open<GeneralPage>(Tab::general);
    auto* appearance = child<QComboBox>(page, "Appearance");
    for (const auto& [raw, mode] : {std::pair{"dark", AppearanceResolver::Mode::dark},
                                    std::pair{"light", AppearanceResolver::Mode::light}}) {
        const int index = appearance->findData(QString::fromUtf8(raw));
        appearance->setCurrentIndex(index);
        emit appearance->activated(index);
        EXPECT_EQ(AppearanceResolver::mode(), mode) << raw;
        // Through the feature: a binding, stored once the write ran.
        ASSERT_FALSE(pages.sentOf<F::binding>().empty());
        EXPECT_EQ(pages.sentOf<F::binding>().back(), (F::binding{F::Setting::appearance, raw}));
        EXPECT_EQ(pages.state().settings.appearance, raw);
        pages.settle();
        EXPECT_EQ(rt::coerceString(pages.defaults->object(appearanceKey)), raw);
        EXPECT_EQ(appearance->currentData().toString().toStdString(), raw);
        // The plain controls follow too: the window's background and a caption's text.
        const auto scheme = mode == AppearanceResolver::Mode::dark ? core::Appearance::dark
                                                                   : core::Appearance::light;
        EXPECT_EQ(window().palette().color(QPalette::Window),
                  toQColor(Theme::Colors::background(), scheme)) << raw;
        QLabel* note = nullptr;
        for (auto* label : page.findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Diagnostics are stored locally and never synced."))
                note = label;
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->palette().color(QPalette::WindowText),
                  toQColor(Theme::Colors::textSecondary(), scheme)) << raw;
        // The shortcut recorders' captions, made in the appearance before, follow as well.
        const auto helpers = page.findChildren<QLabel*>(QStringLiteral("helperText"));
        ASSERT_EQ(helpers.size(), 2);
        for (auto* helper : helpers)
            EXPECT_EQ(helper->palette().color(QPalette::WindowText),
                      toQColor(Theme::Colors::textSecondary(), scheme)) << raw;
        for (auto* refusal : page.findChildren<QLabel*>(QStringLiteral("refusal")))
            EXPECT_EQ(refusal->palette().color(QPalette::WindowText),
                      toQColor(Theme::System::red(), scheme)) << raw;
    }
    AppearanceResolver::setMode(AppearanceResolver::Mode::system);
}

// A picker's drop-down list is drawn in the appearance chosen, and again after switching back:
// its background takes the theme's text at WCAG's 4.5:1 or more, and its rows' text reads on it.
TEST_F(GeneralPageTest, APickersDropDownListFollowsTheAppearance) {
    auto& page = open<GeneralPage>(Tab::general);
    auto* appearance = child<QComboBox>(page, "Appearance");
    for (const auto& [raw, scheme] : {std::pair{"dark", core::Appearance::dark},
                                      std::pair{"light", core::Appearance::light}}) {
        SCOPED_TRACE(raw);
        const int index = appearance->findData(QString::fromUtf8(raw));
        appearance->setCurrentIndex(index);
        emit appearance->activated(index);
        expectDropDownListReads(*appearance, toQColor(Theme::Colors::textPrimary(), scheme),
                                QStringLiteral("settings-drop-down-") + QString::fromUtf8(raw));
    }
    AppearanceResolver::setMode(AppearanceResolver::Mode::system);
}

// An appearance stored elsewhere (the shared settings, a link) reaches the picker through the
// feature's observation of the stored settings.
TEST_F(GeneralPageTest, TheAppearancePickerFollowsAnAppearanceStoredElsewhere) {
    auto& page = open<GeneralPage>(Tab::general);
    auto* appearance = child<QComboBox>(page, "Appearance");
    EXPECT_EQ(appearance->currentData().toString(), QStringLiteral("system"));
    for (const char* raw : {"dark", "light", "system"}) {
        pages.defaults->set(appearanceKey, rt::PreferenceValue(std::string(raw)));
        pages.settle();
        EXPECT_EQ(appearance->currentData().toString().toStdString(), raw);
    }
    EXPECT_TRUE(pages.sentOf<F::binding>().empty());
}

// An appearance chosen through the shared settings before they kept it under the desktop's key
// moves there, unless the desktop's own choice stands; the old keys go.
TEST(Appearance, AChoiceUnderAnEarlierKeyMovesToTheAppearanceSetting) {
    using Stored = std::vector<std::pair<std::string, std::string>>;
    const struct {
        Stored before;
        std::optional<std::string> after;
    } cases[] = {
        {{}, std::nullopt},
        {{{"velto_settings_appearance_mode", "light"}}, "light"},
        {{{"appearanceMode", "system"}}, "system"},
        {{{"velto_settings_appearance_mode", "dark"}, {"appearanceMode", "light"}}, "dark"},
        {{{"appearance", "light"}, {"velto_settings_appearance_mode", "dark"}}, "light"},
        {{{"velto_settings_appearance_mode", "sepia"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        rt::InMemoryPreferenceStore defaults;
        for (const auto& [key, value] : c.before) defaults.set(key, rt::PreferenceValue(value));
        migrateAppearance(defaults);
        EXPECT_EQ(defaults.string(appearanceKey), c.after) << c.before.size();
        EXPECT_FALSE(defaults.contains("velto_settings_appearance_mode"));
        EXPECT_FALSE(defaults.contains("appearanceMode"));
    }
    // A file that cannot take the move (a full disk) keeps the old key for the next launch.
    velto::testing::SettingsOnASmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    disk.settings->set("appearanceMode", rt::PreferenceValue(std::string("dark")));
    disk.fill();
    EXPECT_NO_THROW(migrateAppearance(*disk.settings));
    EXPECT_EQ(disk.settings->string("appearanceMode"), "dark");
    EXPECT_TRUE(disk.emptiedAndWhole());
}

TEST_F(GeneralPageTest, ExportMenuChevronSitsAfterTheWholeText) {
    window().show();
    auto& page = open<GeneralPage>(Tab::general);
    QApplication::processEvents();
    auto* button = static_cast<MenuLabelButton*>(child<QToolButton>(page, "Export Last Session"));
    ASSERT_NE(button, nullptr);
    const auto l = menuLabelLayout(button->contentRect(), button->font(), button->text());
    const QRectF ink = QFontMetricsF(button->font()).boundingRect(button->text());
    EXPECT_GE(l.text.width(), ink.width());
    EXPECT_FALSE(l.text.intersects(l.chevron));
    EXPECT_FALSE(l.icon.intersects(l.text));
    EXPECT_DOUBLE_EQ(l.chevron.left() - l.text.right(), 4);
    EXPECT_TRUE(QRectF(button->rect()).contains(l.icon.united(l.chevron)))
        << button->width() << " wide, label to " << l.chevron.right();
}

TEST_F(GeneralPageTest, DiagnosticsExportNamesAndFailures) {
    // No "/" or ":" whatever the locale's date format holds.
    EXPECT_EQ(safeFileName("velto-diagnostics-1/5/26 10:30.json"),
              "velto-diagnostics-1-5-26 10-30.json");
    // The date abbreviated in the person's locale and time zone, made a file name.
    const auto jan5 = rt::Date::fromTimeIntervalSince1970(1'767'614'400);  // 2026-01-05 12:00 UTC
    const std::pair<core::CalendarEnvironment, const char*> names[] = {
        {{"en_US", "UTC"}, "velto-diagnostics-Jan 5, 2026.json"},
        {{"de_DE", "UTC"}, "velto-diagnostics-5. Jan. 2026.json"},
        {{"ja_JP", "Pacific/Kiritimati"}, "velto-diagnostics-2026年1月6日.json"},
        {{"pt_PT", "UTC"}, "velto-diagnostics-5-01-2026.json"},
    };
    for (const auto& [env, name] : names) {
        rt::DependencyValues deps(rt::DependencyContext::test);
        deps.set<core::CalendarEnvironmentKey>(env);
        rt::DependencyValues::withValues(
            deps, [&] { EXPECT_EQ(diagnosticsFileName(jan5), name) << env.localeIdentifier; });
    }

    auto& page = open<GeneralPage>(Tab::general);
    auto* exportButton = child<QToolButton>(page, "Export Last Session");
    auto actions = exportButton->menu()->actions();
    actions[0]->trigger();  // nothing stored
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].substr(0, alerts[0].find(" |")), "No diagnostics available");
    EXPECT_TRUE(proposedNames.empty());

    StreamingDiagnosticsRecorder recorder({"nova", 16000, "en"}, clock);
    StreamingDiagnostics::saveLast(recorder.makeReport(), pages.defaults);
    savePath = "/nonexistent-folder/diagnostics.json";
    actions[0]->trigger();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].substr(0, alerts[1].find(" |")), "Export failed");
    actions[1]->trigger();
    ASSERT_EQ(copied.size(), 1u);
    child<QPushButton>(page, "Clear")->click();
    EXPECT_EQ(pages.sentOf<F::clearDiagnostics>().size(), 1u);
    pages.settle();
    EXPECT_FALSE(pages.defaults->contains(StreamingDiagnostics::lastReportKey));
    actions[1]->trigger();
    EXPECT_EQ(alerts.size(), 3u);
}

TEST_F(GeneralPageTest, ADiagnosticsExportThatCannotBeWrittenSaysSoAndLeavesWhatWasThere) {
    using velto::testing::SmallFileSystem;
    velto::testing::TempDir folder;
    SmallFileSystem disk(folder / "small", "1m");
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    // A report of several pages: more than the room a replaced one-page file gives back.
    StreamingDiagnosticsRecorder recorder({"nova", 16000, "en"}, clock);
    for (int i = 0; i < 100; ++i) recorder.recordEvent("probe", std::string(100, 'x'));
    StreamingDiagnostics::saveLast(recorder.makeReport(), pages.defaults);
    auto& page = open<GeneralPage>(Tab::general);
    auto* exportToFile = child<QToolButton>(page, "Export Last Session")->menu()->actions()[0];
    const auto full = [](const SmallFileSystem& d) { return d.fill(), true; };
    const auto room = [](const SmallFileSystem& d) { d.empty(); };
    const auto readOnly = [](const SmallFileSystem& d) { return d.setReadOnly(true); };
    const auto writable = [](const SmallFileSystem& d) { d.setReadOnly(false); };
    const struct {
        const char* name;
        std::optional<std::string> earlier;
        bool (*apply)(const SmallFileSystem&);
        void (*undo)(const SmallFileSystem&);
        int error;
    } setups[] = {
        {"a full disk", std::nullopt, full, room, ENOSPC},
        {"a full disk, over an earlier export", "the earlier export", full, room, ENOSPC},
        {"a read-only file system", "the earlier export", readOnly, writable, EROFS},
    };
    const auto file = disk.path() / "diagnostics.json";
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        std::filesystem::remove(file);
        if (setup.earlier) std::ofstream(file) << *setup.earlier;
        ASSERT_TRUE(setup.apply(disk));
        alerts.clear();
        savePath = file.string();
        exportToFile->trigger();
        setup.undo(disk);
        EXPECT_EQ(alerts.size(), 1u);
        const auto alert = alerts.empty() ? std::string() : alerts[0];
        EXPECT_EQ(alert.substr(0, alert.find(" |")), "Export failed");
        EXPECT_NE(alert.find(std::strerror(setup.error)), std::string::npos) << alert;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, setup.earlier ? std::vector<std::string>{"diagnostics.json"}
                                       : std::vector<std::string>{});
        if (!setup.earlier) continue;
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *setup.earlier);
    }
}

// --- Account ------------------------------------------------------------------------------

class AccountPageTest : public SettingsWindowFixture {};

TEST_F(AccountPageTest, StatesShowTheirCardTextsAndEnabledButtons) {
    auto& page = open<AccountPage>(Tab::account);
    auto* google = child<QPushButton>(page, "Sign in with Google");
    auto* gitHub = child<QPushButton>(page, "Sign in with GitHub");
    auto* overlay = child<QLabel>(page, "authenticating");
    EXPECT_TRUE(google->isEnabled());
    EXPECT_FALSE(overlay->isVisibleTo(&page));
    // Each sign-in runs to its end (the spy's browser completes it) before the next click.
    google->click();
    pages.settle();
    gitHub->click();
    pages.settle();
    EXPECT_EQ(pages.sentOf<F::signInWithGoogle>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::signInWithGitHub>().size(), 1u);
    // A sign-in waiting for the browser: another click replaces it, Cancel gives it up.
    pages.set([](auto& s) { s.isAuthLoading = true; });
    EXPECT_TRUE(overlay->isVisibleTo(&page));
    auto* cancel = child<QPushButton>(page, "cancelSignIn");
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->isVisibleTo(&page));
    ASSERT_TRUE(google->isEnabled() && gitHub->isEnabled());
    google->click();
    EXPECT_EQ(pages.sentOf<F::signInWithGoogle>().size(), 2u);
    cancel->click();
    EXPECT_EQ(pages.sentOf<F::cancelSignIn>().size(), 1u);
    pages.set([](auto& s) { s.isAuthLoading = false; });
    EXPECT_FALSE(cancel->isVisibleTo(&page));

    pages.set([](auto& s) {
        s.isAuthLoading = false;
        s.isAuthenticated = true;
    });
    auto* status = child<QLabel>(page, "status");
    auto* sync = child<QPushButton>(page, "sync");
    struct Case {
        HistorySyncState state;
        const char* line;
        bool enabled;
    };
    for (const auto& c : std::vector<Case>{
             {HistorySyncState{}, "Auto-syncs every 15 minutes", true},
             {HistorySyncState::syncing(0.427), "Syncing... 42%", false},
             {HistorySyncState::success(1), "Synced 1 items", true},
             {HistorySyncState::error("offline"), "Error: offline", true}}) {
        pages.set([&](auto& s) { s.syncState = c.state; });
        EXPECT_EQ(status->text().toStdString(), c.line);
        EXPECT_EQ(sync->isEnabled(), c.enabled) << c.line;
    }
    sync->click();
    EXPECT_EQ(pages.sentOf<F::triggerSync>().size(), 1u);
    EXPECT_EQ(child<QLabel>(page, "Last synced")->text(), QStringLiteral("Never"));
}

// A failed sync's line carries the server's error: it is shown as written.
TEST_F(AccountPageTest, TheSyncErrorIsShownAsWritten) {
    velto::testing::MarkupTexts markup;
    pages.set([](auto& s) { s.isAuthenticated = true; });
    auto& page = open<AccountPage>(Tab::account);
    auto* status = child<QLabel>(page, "status");
    for (const auto& text : markup.all()) {
        pages.set([&](auto& s) { s.syncState = HistorySyncState::error(text); });
        ASSERT_NO_FATAL_FAILURE(
            velto::testing::expectShownAsWritten(*status, "Error: " + text, markup));
    }
}

// "Sync Now" through the feature: once the run ends, the date it saved and the count it left
// show at once (they stayed as the page first read them until the settings were opened again).
TEST_F(AccountPageTest, AFinishedSyncShowsItsDateAndWhatIsLeftPending) {
    pages.set([](auto& s) {
        s.isAuthenticated = true;
        s.pendingCount = 3;
    });
    auto& page = open<AccountPage>(Tab::account);
    pages.store().send(F::observeSyncState{});
    pages.settle();
    ASSERT_EQ(pages.spies->syncFeeds.size(), 1u);
    auto* lastSynced = child<QLabel>(page, "Last synced");
    EXPECT_EQ(lastSynced->text(), QStringLiteral("Never"));
    child<QPushButton>(page, "sync")->click();
    pages.settle();
    auto& feed = pages.spies->syncFeeds[0];
    feed.yield(HistorySyncState::syncing(0.5));
    pages.settle();
    EXPECT_EQ(child<QLabel>(page, "status")->text(), QStringLiteral("Syncing... 50%"));
    // What the sync service holds once the run has saved its date.
    pages.spies->syncState = HistorySyncState::success(3);
    pages.spies->lastSyncDate = rt::Date::fromTimeIntervalSince1970(1'700'000'000);
    pages.spies->pendingCount = 0;
    feed.yield(HistorySyncState::success(3));
    pages.settle();
    EXPECT_EQ(child<QLabel>(page, "status")->text(), QStringLiteral("Synced 3 items"));
    EXPECT_EQ(lastSynced->text(), QStringLiteral("Nov 14, 2023 at 10:13 PM"));  // en_US, UTC
    EXPECT_EQ(child<QLabel>(page, "Pending items")->text(), QStringLiteral("0"));
}

// The signed-in card is as tall as its rows; the page's spare height stays below it.
TEST_F(AccountPageTest, TheCardKeepsItsHeightInATallWindow) {
    pages.set([](auto& s) { s.isAuthenticated = true; });
    window().resize(900, 900);
    window().show();
    auto& page = open<AccountPage>(Tab::account);
    QApplication::processEvents();
    auto* cards = page.findChild<QStackedWidget*>();
    ASSERT_NE(cards, nullptr);
    EXPECT_LT(cards->height(), page.height() / 2);
}

TEST_F(AccountPageTest, AnErrorShowsOnThePageThatStartedItAndRetryClearsIt) {
    auto& account = open<AccountPage>(Tab::account);
    auto* accountError = child<QLabel>(account, "error");
    // A vocabulary failure is not the account page's.
    auto& vocabulary = open<VocabularyPage>(Tab::vocabulary);
    child<QLineEdit>(vocabulary, "word")->setText("Kubernetes");
    child<QPushButton>(vocabulary, "add")->click();
    pages.set([](auto& s) { s.error = "That word is already in the list."; });
    window().selectTab(Tab::account);
    EXPECT_FALSE(accountError->isVisibleTo(&account));

    child<QPushButton>(account, "Sign in with Google")->click();
    pages.settle();  // the sign-in ends before its failure is shown
    pages.set([](auto& s) { s.error = "The browser sign-in failed."; });
    EXPECT_TRUE(accountError->isVisibleTo(&account));
    EXPECT_EQ(accountError->text(), QStringLiteral("The browser sign-in failed."));
    window().selectTab(Tab::vocabulary);
    EXPECT_FALSE(child<QLabel>(vocabulary, "error")->isVisibleTo(&vocabulary));

    window().selectTab(Tab::account);
    const auto dismissed = pages.sentOf<F::dismissError>().size();
    child<QPushButton>(account, "Sign in with Google")->click();  // the retry
    EXPECT_EQ(pages.sentOf<F::dismissError>().size(), dismissed + 1);
}

// --- Home ---------------------------------------------------------------------------------

class HomePageTest : public SettingsWindowFixture {};

// The changelog is the server's, and cached: each entry is shown as written.
TEST_F(HomePageTest, ChangelogEntriesAreShownAsWritten) {
    velto::testing::MarkupTexts markup;
    auto& page = open<HomePage>(Tab::home);
    for (const auto& text : markup.all()) {
        const ChangelogEntryData entry{"May 2025", text, "Notes: " + text};
        pages.set([&](auto& s) { s.changelogEntries = {entry}; });
        const auto shown = entry.date + "  " + entry.title + "\n" + entry.description;
        QLabel* row = nullptr;
        for (auto* label : page.findChildren<QLabel*>())
            if (label->text().toStdString() == shown) row = label;
        ASSERT_NE(row, nullptr) << text;
        ASSERT_NO_FATAL_FAILURE(velto::testing::expectShownAsWritten(*row, shown, markup));
    }
}

// The rows that lead to other pages read in either appearance, the one the page was made in and
// each chosen after: their text is the theme's, where their own style kept the light one's black
// on the dark window.
TEST_F(HomePageTest, TheGetStartedRowsReadInEitherAppearance) {
    window().show();
    auto& page = open<HomePage>(Tab::home);
    for (const auto& [raw, scheme] : {std::pair{"dark", core::Appearance::dark},
                                      std::pair{"light", core::Appearance::light},
                                      std::pair{"dark", core::Appearance::dark}}) {
        SCOPED_TRACE(raw);
        applyAppearance(raw);
        const QImage shown = page.grab().toImage();
        const QColor text = toQColor(Theme::Colors::textPrimary(), scheme);
        for (const char* title : {"Customize shortcuts", "Select a model", "Add vocabulary"}) {
            SCOPED_TRACE(title);
            auto* row = child<QPushButton>(page, title);
            ASSERT_NE(row, nullptr);
            const QRect area(row->mapTo(&page, QPoint(0, 0)), row->size());
            const QColor background = testing::commonColour(shown, area);
            EXPECT_GE(testing::contrastRatio(testing::paintedOver(text, background), background), 4.5);
            EXPECT_GE(testing::contrastRatio(testing::inkAgainst(shown, area, background), background),
                      4.5);
        }
    }
    applyAppearance("light");
}

// The four checklist rows line up as one list: each has its icon at the leading edge and its
// title beside it, at the same places in every row; a row that leads to a page has its subtitle
// under the title in the smaller caption type and a chevron at the trailing edge, and "Start
// recording" its shortcut there. The first row's title stood left of the others, whose title and
// subtitle were one button text in one type, without icons.
TEST_F(HomePageTest, TheChecklistRowsLineUp) {
    window().show();
    auto& page = open<HomePage>(Tab::home);
    std::optional<QPoint> iconAt, titleAt;
    if (const char* dir = std::getenv("VELTO_SCREENSHOTS"))
        page.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/home-page.png"));
    for (const char* name :
         {"Start recording", "Customize shortcuts", "Select a model", "Add vocabulary"}) {
        SCOPED_TRACE(name);
        auto* row = page.findChild<QWidget*>(QString::fromUtf8(name));
        ASSERT_NE(row, nullptr);
        auto* title = row->findChild<QLabel*>(QStringLiteral("title"));
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text(), QString::fromUtf8(name));
        // The icon view declares no meta-object of its own: findChildren would take any widget.
        std::vector<NucleoIconView*> icons;
        for (auto* child : row->findChildren<QWidget*>())
            if (auto* view = dynamic_cast<NucleoIconView*>(child)) icons.push_back(view);
        ASSERT_FALSE(icons.empty());
        const QRect icon(icons.front()->mapTo(&page, QPoint()), icons.front()->size());
        const QRect heading(title->mapTo(&page, QPoint()), title->size());
        EXPECT_LE(icon.right(), heading.left());
        // Whole, inside its row.
        EXPECT_GE(heading.height(), QFontMetrics(title->font()).height());
        EXPECT_TRUE(QRect(row->mapTo(&page, QPoint()), row->size()).contains(heading));
        if (!iconAt) iconAt = icon.topLeft(), titleAt = heading.topLeft();
        EXPECT_EQ(icon.left(), iconAt->x());
        EXPECT_EQ(heading.left(), titleAt->x());
        const bool leads = std::string(name) != "Start recording";
        EXPECT_EQ(qobject_cast<QPushButton*>(row) != nullptr, leads);
        QWidget* trailing = nullptr;
        if (leads) {
            auto* subtitle = row->findChild<QLabel*>(QStringLiteral("subtitle"));
            ASSERT_NE(subtitle, nullptr);
            EXPECT_GE(subtitle->mapTo(&page, QPoint()).y(), heading.bottom());
            EXPECT_EQ(subtitle->mapTo(&page, QPoint()).x(), heading.left());
            EXPECT_LT(QFontInfo(subtitle->font()).pixelSize(), QFontInfo(title->font()).pixelSize());
            ASSERT_EQ(icons.size(), 2u);
            EXPECT_EQ(icons.back()->icon(), core::NucleoIcon::chevronRight);
            trailing = icons.back();
        } else {
            trailing = row->findChild<QLabel*>(QStringLiteral("shortcut"));
            ASSERT_NE(trailing, nullptr);
            EXPECT_FALSE(static_cast<QLabel*>(trailing)->text().isEmpty());
        }
        EXPECT_TRUE(trailing->isVisibleTo(&page));
        EXPECT_GT(trailing->mapTo(&page, QPoint()).x(), page.width() / 2);
    }
}

// --- Models -------------------------------------------------------------------------------

class ModelsPageTest : public SettingsWindowFixture {};

TEST_F(ModelsPageTest, AnEmptySelectionMarksTheModelInUse) {
    const auto local = localModelChoices();
    ASSERT_GE(local.size(), 2u);
    const std::string inUse = "local/" + ParakeetModel::defaultModel().name;
    for (const auto& model : local)
        EXPECT_EQ(isModelSelected(model, ""), model.selectionId == inUse) << model.selectionId;
    EXPECT_TRUE(isModelSelected(local[0], local[0].selectionId));
    EXPECT_FALSE(isModelSelected(local[0], "cloud/stale"));
}

TEST_F(ModelsPageTest, CloudSectionFollowsLoadingSignInErrorAndList) {
    using C = CloudSection;
    F::State s;
    struct Case {
        bool loading, signedIn, error, models;
        C shown;
    };
    for (const auto& c : std::vector<Case>{{true, false, false, false, C::loading},
                                           {false, false, true, true, C::signInRequired},
                                           {false, true, true, true, C::error},
                                           {false, true, false, true, C::list},
                                           {false, true, false, false, C::empty}}) {
        s.isLoadingModels = c.loading;
        s.isAuthenticated = c.signedIn;
        s.cloudModels.clear();
        if (c.models) s.cloudModels.push_back(client::Components::Schemas::ModelInfo{.id = "nova"});
        EXPECT_EQ(cloudSection(s, c.error), c.shown);
    }
    EXPECT_EQ(baseModelName("provider/s1"), "s1");
    EXPECT_EQ(baseModelName("s1/"), "s1");
    EXPECT_EQ(baseModelName("s1"), "s1");
}

TEST_F(ModelsPageTest, CardsSelectModelsAndSignInLeadsToTheAccountTab) {
    window().show();
    auto& page = open<ModelsPage>(Tab::model);
    pages.settle();  // the loads the window started on appearing
    EXPECT_EQ(pages.sentOf<F::checkModelDownloadStatus>().size(), 1u);
    EXPECT_TRUE(pages.sentOf<F::loadModels>().empty());  // signed out
    const auto local = localModelChoices();
    child<ModelCard>(page, QString::fromStdString(local[0].selectionId))->click();
    ASSERT_EQ(pages.sentOf<F::selectModel>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::selectModel>()[0].id, local[0].selectionId);

    pages.set([](auto& s) {
        s.isAuthenticated = true;
        s.cloudModels.push_back(
            client::Components::Schemas::ModelInfo{.id = "nova", .name = "nova", .displayName = "Nova"});
        s.settings.selectedModelId = "cloud/nova";
    });
    auto* cloud = child<ModelCard>(page, "cloud/nova");
    ASSERT_NE(cloud, nullptr);
    EXPECT_TRUE(cloud->isSelected());
    auto* device = child<ModelCard>(page, QString::fromStdString(local[0].selectionId));
    EXPECT_FALSE(device->isSelected());
    // A screen reader hears which card is the chosen one, and a click on it leaves it so.
    auto checked = [](QWidget* card) {
        return QAccessible::queryAccessibleInterface(card)->state().checked;
    };
    EXPECT_TRUE(checked(cloud));
    EXPECT_FALSE(checked(device));
    cloud->click();
    EXPECT_TRUE(checked(cloud));

    pages.set([](auto& s) { s.isAuthenticated = false; });
    child<QPushButton>(page, "Sign In")->click();
    EXPECT_EQ(window().selectedTab(), Tab::account);
}

// Another page's failure is not the cloud list's: after a launch at login the autostart folder
// refused, or a refused word, the Models page, loading its list as it appears, shows the list.
// The launch-at-login sentence stays with its switch; the word's goes with the next operation.
TEST_F(ModelsPageTest, AnotherPagesFailureLeavesTheCloudListInPlace) {
    const std::string refusal = "the folder /home/u/.config/autostart cannot be written to";
    pages.spies->launchAtLoginRefusal = refusal;
    pages.spies->cloudModels = {client::Components::Schemas::ModelInfo{
        .id = "nova", .name = "nova", .displayName = "Nova"}};
    pages.set([](auto& s) { s.isAuthenticated = true; });
    window().show();
    const struct {
        const char* what;
        Tab tab;
        std::function<void(QWidget&)> act;
        std::optional<std::string> staysOnItsPage;
    } cases[] = {
        {"launch at login refused", Tab::general,
         [](QWidget& page) { child<AccentToggle>(page, "Launch Velto at login")->click(); },
         "Velto could not be set to open at login: " + refusal + "."},
        {"a word refused", Tab::vocabulary,
         [](QWidget& page) {
             child<QLineEdit>(page, "word")->setText("k8s");
             child<QPushButton>(page, "add")->click();
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window().selectTab(c.tab);
        QWidget& page = *window().page(c.tab);
        c.act(page);
        pages.settle();
        auto* error = child<QLabel>(page, "error");
        ASSERT_NE(error, nullptr);
        ASSERT_TRUE(error->isVisibleTo(&page));

        auto& models = open<ModelsPage>(Tab::model);
        pages.settle();  // the list it asked for as it appeared
        QApplication::processEvents();  // cards added to a shown list show on the next turn
        auto* cloudError = child<QLabel>(models, "cloudError");
        EXPECT_FALSE(cloudError->isVisibleTo(&models)) << cloudError->text().toStdString();
        auto* nova = child<ModelCard>(models, "cloud/nova");
        ASSERT_NE(nova, nullptr);
        EXPECT_TRUE(nova->isVisibleTo(&models));

        window().selectTab(c.tab);
        EXPECT_EQ(error->isVisibleTo(&page), c.staysOnItsPage.has_value());
        if (c.staysOnItsPage) EXPECT_EQ(error->text().toStdString(), *c.staysOnItsPage);
    }
}

// A stored model that no list offers (chosen in onboarding, then gone from the server) is named
// on the page; one the lists offer, or a cloud model while the list is not in, is not.
TEST_F(ModelsPageTest, AStoredModelNoListOffersIsSaidToBeUnavailable) {
    window().show();
    auto& page = open<ModelsPage>(Tab::model);
    const struct {
        const char* stored;
        bool loading;
        std::optional<std::string> said;
    } cases[] = {
        {"cloud/ghost", false,
         "The selected model \u201cghost\u201d is not available. Choose one of the models below."},
        {"local/parakeet-gone", false,
         "The selected model \u201cparakeet-gone\u201d is not available. Choose one of the "
         "models below."},
        // Chosen in onboarding by the name it offers, which the page uses too.
        {"cloud/q7-ultra", false,
         "The selected model \u201cV7 Erozi\u201d is not available. Choose one of the models "
         "below."},
        {"cloud/nova", false, std::nullopt},
        {"", false, std::nullopt},
        {"cloud/ghost", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        pages.set([&](auto& s) {
            s.isAuthenticated = true;
            s.isLoadingModels = c.loading;
            s.cloudModels = {client::Components::Schemas::ModelInfo{
                .id = "nova", .name = "nova", .displayName = "Nova"}};
            s.settings.selectedModelId = c.stored;
        });
        auto* notice = child<QLabel>(page, "unavailableModel");
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->isVisibleTo(&page), c.said.has_value());
        if (c.said) EXPECT_EQ(notice->text().toStdString(), *c.said);
        if (const char* dir = std::getenv("VELTO_SCREENSHOTS"); dir && c.said)
            window().grab().save(QStringLiteral("%1/settings-models-unavailable-%2.png")
                                     .arg(QString::fromLocal8Bit(dir),
                                          QString::fromLatin1(c.stored).replace('/', '-')));
    }
    const auto local = localModelChoices();
    pages.set([&](auto& s) { s.settings.selectedModelId = local[0].selectionId; });
    EXPECT_FALSE(child<QLabel>(page, "unavailableModel")->isVisibleTo(&page));
}

// A download's row stands under the card of the model it downloads: the selected on-device model,
// or the default one while a cloud model is selected; a model the catalogue lacks ends the list.
TEST_F(ModelsPageTest, TheDownloadRowStandsUnderTheCardOfTheModelItDownloads) {
    const auto local = localModelChoices();
    ASSERT_EQ(local.size(), 2u);
    const auto& v3 = local[0].selectionId;  // the catalogue's order: V3, then V2
    const auto& v2 = local[1].selectionId;
    ASSERT_EQ(v3, "local/parakeet-tdt-1.1b-v3");
    const struct {
        std::string selected;
        std::optional<std::size_t> under;
    } cases[] = {{v3, 0}, {v2, 1}, {"cloud/nova", 1}, {"", 1}, {"local/parakeet-gone", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        EXPECT_EQ(downloadRowCard(local, c.selected), c.under);
    }

    window().resize(900, 1400);
    window().show();
    auto& page = open<ModelsPage>(Tab::model);
    pages.settle();
    auto top = [&](QWidget* w) { return w->mapTo(&window(), QPoint(0, 0)).y(); };
    for (const auto& selected : {v3, v2}) {
        SCOPED_TRACE(selected);
        pages.set([&](auto& s) {
            s.settings.selectedModelId = selected;
            s.downloadState = ModelDownloadState{ModelDownloadState::failed{"Disk full"}};
        });
        QApplication::processEvents();
        auto* row = child<QWidget>(page, "downloadRow");
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(row->isVisibleTo(&page));
        EXPECT_EQ(child<QLabel>(page, "download")->text(), QStringLiteral("Download failed: Disk full"));
        auto* own = child<ModelCard>(page, QString::fromStdString(selected));
        EXPECT_GT(top(row), top(own) + own->height() - 1);
        if (selected == v3) {
            auto* next = child<ModelCard>(page, QString::fromStdString(v2));
            EXPECT_LT(top(row) + row->height(), top(next) + 1);
        }
    }
    child<QPushButton>(page, "retryDownload")->click();
    EXPECT_EQ(pages.sentOf<F::retryModelDownload>().size(), 1u);
    pages.set([](auto& s) { s.downloadState = ModelDownloadState{ModelDownloadState::idle{}}; });
    EXPECT_FALSE(child<QWidget>(page, "downloadRow")->isVisibleTo(&page));
    // Both cards still answer clicks after the row moved between them.
    child<ModelCard>(page, QString::fromStdString(v2))->click();
    ASSERT_FALSE(pages.sentOf<F::selectModel>().empty());
    EXPECT_EQ(pages.sentOf<F::selectModel>().back().id, v2);
}

// The models page over the real download manager, with the model hub on loopback and a data
// folder of the test's own.
class ModelsPageDownloadTest : public SettingsWindowFixture {
protected:
    void SetUp() override {
        sonaro::ModelRegistry::setBaseURL(std::nullopt);
        sonaro::DownloadUtils::resetSharedSession();
        pages.spies->downloads = &manager;
    }
    void TearDown() override {
        hub.server.releaseAllStalls();
        sonaro::DownloadUtils::resetSharedSession();
    }

    sonaro::asrtest::FakeTdtKinds tdt;
    sonaro::testing::TempDir data;
    velto::testing::ScopedEnv dataHome{"XDG_DATA_HOME", data.path().string()};
    sonaro::hubtest::FakeHub hub;
    sonaro::hubtest::HubEnvironment hubEnvironment{hub};
    ParakeetASRLoader batch{{clock, pages.defaults}};
    LocalStreamingModelLoader preview{{clock, pages.defaults}};
    ModelDownloadManager manager{{pages.defaults, &batch, &preview}};
};

// A download cut off after every bundle and the vocabulary were in (on a side file listed after
// them) is not a ready model: the page, checking the model when it opens, does not say so.
TEST_F(ModelsPageDownloadTest, ACutDownloadIsNotShownAsReady) {
    using namespace velto::ondevicetest;
    const std::string selected = "local/parakeet-tdt-1.1b-v3";
    pages.set([&](auto& s) { s.settings.selectedModelId = selected; });
    addBatchRepository(hub, v3Repo, data.path() / "staging");
    addCutLateSideFile(hub, v3Repo);
    manager.startDownload();
    ASSERT_TRUE(manager.downloadState().is<ModelDownloadState::failed>());

    window().show();
    auto& page = open<ModelsPage>(Tab::model);
    pages.settle();
    ASSERT_EQ(pages.sentOf<F::checkModelDownloadStatus>().size(), 1u);
    EXPECT_NE(child<QLabel>(page, "download")->text().toStdString(), "Model ready");
    EXPECT_FALSE(child<QWidget>(page, "downloadRow")->isVisibleTo(&page));

    // Once the download ends, the same check finds it ready.
    hub.setFileResponse(v3Repo, lateSideFile, sonaro::hubtest::Response::text(lateSideContent));
    manager.startDownload();
    pages.store().send(F::checkModelDownloadStatus{});
    pages.settle();
    EXPECT_EQ(child<QLabel>(page, "download")->text().toStdString(), "Model ready");
}

// A failure that names what the model server listed (a file listed twice, with two sizes) is
// shown as written: the server's names are no markup for the page.
TEST_F(ModelsPageDownloadTest, TheServersNamesInAFailureAreShownAsWritten) {
    using State = ModelDownloadState;
    velto::testing::MarkupTexts markup;
    pages.set([](auto& s) { s.settings.selectedModelId = "local/parakeet-tdt-1.1b-v3"; });
    window().show();
    auto& page = open<ModelsPage>(Tab::model);
    for (const auto& text : markup.all()) {
        auto listing = rt::Json::array();
        for (int size : {1, 2})
            listing.push_back({{"type", "file"}, {"path", text + ".json"}, {"size", size}});
        hub.setListing(velto::ondevicetest::v3Repo, "",
                       sonaro::hubtest::Response::json(listing.dump()));
        manager.startDownload();
        const auto state = manager.downloadState();
        ASSERT_TRUE(state.is<State::failed>()) << text;
        const auto& message = std::get<State::failed>(state.value).message;
        EXPECT_NE(message.find(text), std::string::npos) << message;
        pages.set([&](auto& s) { s.downloadState = state; });
        ASSERT_NO_FATAL_FAILURE(velto::testing::expectShownAsWritten(
            *child<QLabel>(page, "download"), "Download failed: " + message, markup));
    }
}

// A cloud model named "s1" with the output style, and "nova", streaming, with a style of its own.
std::vector<client::Components::Schemas::ModelInfo> styledModels() {
    const char* json = R"([
      {"id": "provider/s1", "name": "s1", "displayName": "Saaras", "runtime": "cloud",
       "sampleRate": 16000, "supportsStreamingInput": false, "supportsStreamingOutput": false,
       "description": "Indic speech", "attribution": "By Sarvam",
       "parameters": [{"key": "sarvam_output_style", "label": "Output style", "type": "select",
         "description": "How the text is written",
         "options": [
           {"value": "transcribe", "label": "Transcribe", "description": "Native script",
            "examplesByLanguage": {"hi-in": "नमस्ते", "default": "Hello"}},
           {"value": "verbatim", "label": "Verbatim", "example": "um hello"},
           {"value": "translit", "label": "Translit", "example": "namaste"},
           {"value": "codemix", "label": "Codemix", "example": "hello दोस्त"}]}]},
      {"id": "nova", "name": "nova", "displayName": "Nova", "runtime": "cloud",
       "sampleRate": 16000, "supportsStreamingInput": true, "supportsStreamingOutput": true,
       "parameters": [{"key": "tone", "label": "Tone", "type": "select", "defaultValue": "calm",
         "options": [{"value": "calm", "label": "Calm"}, {"value": "loud", "label": "Loud & clear"}]}]}
    ])";
    std::vector<client::Components::Schemas::ModelInfo> out;
    for (const auto& m : rt::json::parse(json))
        out.push_back(client::Components::Schemas::ModelInfo::decode(m));
    return out;
}

TEST(OutputStyle, ActsForTheS1ModelAloneAndHintsInOrder) {
    for (const auto& [name, applies] :
         {std::pair{"s1", true}, {"provider/s1", true}, {"s1/", true}, {"s1x", false},
          {"s1/extra", false}}) {
        EXPECT_EQ(outputStyleApplies(name, outputStyleKey), applies) << name;
        EXPECT_FALSE(outputStyleApplies(name, "tone")) << name;
    }
    EXPECT_TRUE(isSupportedOutputStyle("codemix"));
    EXPECT_FALSE(isSupportedOutputStyle("Codemix"));

    const struct {
        bool autoDetect;
        std::string language, translateTo, value;
        std::string example;
        std::optional<std::string> hint;
    } cases[] = {
        {false, "en", "", "translit", "en",
         "English input remains English. Romanization applies to Indic scripts."},
        {false, "en_US", "", "translit", "en-us", std::nullopt},
        {false, "hi_IN", "", "transcribe", "hi-in", std::nullopt},
        {true, "en", "", "translit", "auto",
         "Examples reflect mixed English + Indic speech for auto-detect. Actual output follows "
         "detected language(s)."},
        {false, "en", "de", "translit", "en", "Translation in Language Flow overrides Output Style."},
        {false, "en", "EN", "translit", "en",  // the source itself: no translation
         "English input remains English. Romanization applies to Indic scripts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language + " -> " + c.translateTo);
        F::State s;
        s.settings.autoDetectLanguage = c.autoDetect;
        s.settings.selectedLanguage = c.language;
        s.settings.translateTo = c.translateTo;
        EXPECT_EQ(outputStyleExampleLanguageCode(s), c.example);
        EXPECT_EQ(outputStyleHint(s, c.value), c.hint);
    }
}

class ModelCardTest : public SettingsWindowFixture {
protected:
    // Signed in: the page loads the cloud catalogue when it appears.
    ModelsPage& page() {
        pages.spies->cloudModels = styledModels();
        pages.set([](auto& s) { s.isAuthenticated = true; });
        window().show();
        auto& p = open<ModelsPage>(Tab::model);
        pages.settle();
        return p;
    }
    static QString labelText(QWidget* w) { return w ? static_cast<QLabel*>(w)->text() : "(none)"; }
};

// What each card shows: badges, warning, ratings, and the parameters only while selected.
TEST_F(ModelCardTest, BadgesRatingsAndParametersOnlyWhileSelected) {
    auto& p = page();
    auto* s1 = child<ModelCard>(p, "cloud/provider/s1");
    auto* nova = child<ModelCard>(p, "cloud/nova");
    ASSERT_TRUE(s1 && nova);
    EXPECT_EQ(child<QLabel>(*s1, "title")->text(), QStringLiteral("SAARAS"));
    // The card paints no text itself; a screen reader names it by the model.
    EXPECT_EQ(s1->accessibleName(), QStringLiteral("Saaras"));
    EXPECT_EQ(child<QWidget>(*s1, "realTime"), nullptr);
    EXPECT_NE(child<QWidget>(*nova, "realTime"), nullptr);
    EXPECT_EQ(child<QWidget>(*s1, "provider")->findChild<QLabel*>()->text(), QStringLiteral("Cloud"));
    const auto local = localModelChoices();
    auto* device = child<ModelCard>(p, QString::fromStdString(local[0].selectionId));
    EXPECT_EQ(child<QWidget>(*device, "provider")->findChild<QLabel*>()->text(), QStringLiteral("On-device"));
    EXPECT_EQ(labelText(child<QLabel>(*s1, "attribution")), QStringLiteral("By Sarvam"));
    EXPECT_EQ(child<RatingBar>(*s1, "Speed")->value(), s1->model().speed);
    // The catalogue's ratings from 0 to 1 read in percent.
    EXPECT_EQ(child<RatingBar>(*device, "Accuracy")->value(),
              static_cast<int>(ParakeetModel::availableModels()[0].accuracy * 100));
    EXPECT_FALSE(child<QWidget>(*s1, "sarvam_output_style"));  // not selected

    pages.set([](auto& s) { s.settings.selectedModelId = "cloud/provider/s1"; });
    auto* style = child<QWidget>(*s1, "sarvam_output_style");
    ASSERT_NE(style, nullptr);
    EXPECT_TRUE(style->isVisibleTo(s1));
    EXPECT_TRUE(child<QPushButton>(*style, "transcribe")->isChecked());  // the stored default
    EXPECT_EQ(labelText(child<QLabel>(*style, "caption")), QStringLiteral("Native script"));
    EXPECT_EQ(child<QWidget>(*nova, "tone"), nullptr);
}

// The output style's chips store their value; the chosen chip and other models' parameters
// store nothing; the example follows the language and hides under a translation.
TEST_F(ModelCardTest, TheOutputStyleChipsStoreTheStyleAndTheExampleFollowsTheLanguage) {
    pages.set([](auto& s) {
        s.settings.selectedModelId = "cloud/provider/s1";
        s.settings.autoDetectLanguage = false;
        s.settings.selectedLanguage = "hi_IN";
    });
    auto& p = page();
    auto row = [&] { return child<QWidget>(*child<ModelCard>(p, "cloud/provider/s1"), "sarvam_output_style"); };
    EXPECT_EQ(labelText(child<QLabel>(*row(), "example")), QStringLiteral("Example: नमस्ते"));
    child<QPushButton>(*row(), "transcribe")->click();  // already chosen
    EXPECT_TRUE(pages.sentOf<F::binding>().empty());
    child<QPushButton>(*row(), "translit")->click();
    ASSERT_EQ(pages.sentOf<F::binding>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::binding>()[0],
              (F::binding{F::Setting::sarvamOutputStyle, std::string("translit")}));
    EXPECT_EQ(pages.state().settings.sarvamOutputStyle, "translit");
    EXPECT_TRUE(child<QPushButton>(*row(), "translit")->isChecked());
    EXPECT_EQ(labelText(child<QLabel>(*row(), "example")), QStringLiteral("Example: namaste"));

    pages.set([](auto& s) { s.settings.translateTo = "de"; });
    EXPECT_EQ(child<QLabel>(*row(), "example"), nullptr);
    EXPECT_EQ(labelText(child<QLabel>(*row(), "hint")),
              QStringLiteral("Translation in Language Flow overrides Output Style."));

    pages.set([](auto& s) { s.settings.selectedModelId = "cloud/nova"; });
    auto* tone = child<QWidget>(*child<ModelCard>(p, "cloud/nova"), "tone");
    ASSERT_NE(tone, nullptr);
    // A catalogue's label is shown as written: its '&' marks no shortcut.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(child<QPushButton>(*tone, "loud"))
                  ->text(QAccessible::Name),
              QStringLiteral("Loud & clear"));
    EXPECT_TRUE(QKeySequence::mnemonic(child<QPushButton>(*tone, "loud")->text()).isEmpty());
    child<QPushButton>(*tone, "loud")->click();
    EXPECT_EQ(pages.sentOf<F::binding>().size(), 1u);  // nothing stored
    EXPECT_TRUE(child<QPushButton>(*tone, "calm")->isChecked());
}

// --- Vocabulary ---------------------------------------------------------------------------

class VocabularyPageTest : public SettingsWindowFixture {};

TEST_F(VocabularyPageTest, ARefusedAddKeepsTheTextAndShowsWhyAStoredOneClearsIt) {
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    auto* word = child<QLineEdit>(page, "word");
    auto* replacement = child<QLineEdit>(page, "replacement");
    auto* error = child<QLabel>(page, "error");
    word->setText("k8s");
    replacement->setText("Kubernetes");
    child<QPushButton>(page, "add")->click();
    ASSERT_EQ(pages.sentOf<F::addVocabularyEntry>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::addVocabularyEntry>()[0],
              (F::addVocabularyEntry{"k8s", std::string("Kubernetes")}));
    pages.set([](auto& s) { s.error = "Could not add the word."; });
    EXPECT_EQ(word->text(), QStringLiteral("k8s"));
    EXPECT_EQ(replacement->text(), QStringLiteral("Kubernetes"));
    EXPECT_TRUE(error->isVisibleTo(&page));
    EXPECT_EQ(error->text(), QStringLiteral("Could not add the word."));

    child<QPushButton>(page, "add")->click();  // the retry clears the error first
    pages.set([](auto& s) {
        s.error.reset();
        s.vocabularyEntries.push_back(core::VocabularyEntryData{.input = "k8s"});
    });
    EXPECT_TRUE(word->text().isEmpty());
    EXPECT_TRUE(replacement->text().isEmpty());
    EXPECT_FALSE(error->isVisibleTo(&page));
    EXPECT_EQ(child<QLabel>(page, "count")->text(), QStringLiteral("Vocabulary (1)"));
}

// The replacement field is offered once a word is typed, and Return in the word field goes to it
// while it is empty: a word is added without a replacement by a second Return, with one at once.
TEST_F(VocabularyPageTest, ReturnInTheWordFieldOffersTheReplacementFieldWhileItIsEmpty) {
    window().show();
    QApplication::setActiveWindow(&window());
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    auto* word = child<QLineEdit>(page, "word");
    auto* replacement = child<QLineEdit>(page, "replacement");
    const auto returnIn = [](QLineEdit* field) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(field, &press);
    };
    const auto sent = [&] { return pages.sentOf<F::addVocabularyEntry>(); };
    word->setFocus();
    ASSERT_TRUE(word->hasFocus());
    EXPECT_TRUE(replacement->isHidden());

    word->setText(" \t ");  // spaces only: nothing offered, nothing sent
    EXPECT_TRUE(replacement->isHidden());
    returnIn(word);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(word->text(), QStringLiteral(" \t "));

    word->setText("k8s");
    EXPECT_FALSE(replacement->isHidden());
    returnIn(word);
    EXPECT_TRUE(sent().empty()) << "the empty replacement field is offered first";
    EXPECT_TRUE(replacement->hasFocus());
    returnIn(replacement);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], (F::addVocabularyEntry{"k8s", std::nullopt}));

    word->setFocus();
    word->setText("gonna");
    replacement->setText("going to");
    returnIn(word);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1], (F::addVocabularyEntry{"gonna", std::string("going to")}));

    // Emptied while the replacement field has the focus: it stays until the focus leaves.
    replacement->setFocus();
    ASSERT_TRUE(replacement->hasFocus());
    word->clear();
    EXPECT_FALSE(replacement->isHidden());
    word->setFocus();
    EXPECT_TRUE(replacement->isHidden());
}

// The sync row reads the stored operations the server has not accepted yet: a running sync
// and an error come before the count, which comes before the last sync.
TEST_F(VocabularyPageTest, TheSyncRowShowsTheStoredPendingOperations) {
    std::int64_t pending = 0;
    environment.pendingVocabularyOperations = [&pending] { return pending; };
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    auto* status = child<QLabel>(page, "sync");
    auto* button = child<QPushButton>(page, "syncVocabulary");
    const struct {
        ModesSyncState state;
        std::int64_t pending;
        std::string shown;
        bool canSync;
    } cases[] = {
        {ModesSyncState::idle(), 1, "1 pending", true},
        {ModesSyncState::success(2), 3, "3 pending", true},
        {ModesSyncState::idle(), 0, "Never synced", true},
        {ModesSyncState::error("Server unreachable"), 4, "Server unreachable", true},
        {ModesSyncState::processing(1, 4), 4, "Syncing...", false},
        {ModesSyncState::refreshing(), 0, "Syncing...", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        pending = c.pending;
        // The row is drawn again only for a state that changed: another state first.
        pages.set([](auto& s) { s.vocabSyncState = ModesSyncState::error("before"); });
        pages.set([&](auto& s) { s.vocabSyncState = c.state; });
        EXPECT_EQ(status->text().toStdString(), c.shown);
        EXPECT_EQ(button->isEnabled(), c.canSync);
    }
    button->click();  // disabled while the sync runs
    pages.set([](auto& s) { s.vocabSyncState = ModesSyncState::idle(); });
    button->click();
    EXPECT_EQ(pages.sentOf<F::triggerVocabSync>().size(), 1u);
}

// Signed out at launch, the vocabulary's refresh failed asking for a sign-in; the sign-in runs it
// again, and the row shows when it synced instead of the old request.
TEST_F(VocabularyPageTest, SigningInReplacesTheRequestToSignInWithTheSync) {
    const std::string signInFirst = "Refresh failed: Please sign in to use cloud features.";
    pages.set([&](auto& s) { s.vocabSyncState = ModesSyncState::error(signInFirst); });
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    auto* status = child<QLabel>(page, "sync");
    EXPECT_EQ(status->text().toStdString(), signInFirst);
    pages.store().send(F::observeAuthState{});
    pages.store().send(F::observeVocabSyncState{});
    pages.settle();
    ASSERT_EQ(pages.spies->authFeeds.size(), 1u);
    ASSERT_EQ(pages.spies->vocabSyncFeeds.size(), 1u);
    AuthState signedIn;
    signedIn.isAuthenticated = true;
    pages.spies->authFeeds[0].yield(signedIn);
    pages.settle();
    const auto calls = pages.spies->all();
    ASSERT_EQ(std::count(calls.begin(), calls.end(),
                         velto::testing::SettingsCall(velto::testing::call::vocabSyncNow{})),
              1);
    // The sync service's run: a refresh that saves its date and ends idle.
    const auto date = rt::Date::fromTimeIntervalSince1970(1'700'000'000);
    pages.spies->vocabSyncFeeds[0].yield(ModesSyncState::refreshing());
    pages.settle();
    EXPECT_EQ(status->text(), QStringLiteral("Syncing..."));
    pages.spies->vocabSyncState = ModesSyncState::idle();
    pages.spies->lastSyncDate = date;
    pages.spies->vocabSyncFeeds[0].yield(ModesSyncState::idle());
    pages.settle();
    EXPECT_EQ(status->text().toStdString(), vocabularySyncText(ModesSyncState::idle(), 0, date, rt::Date::systemNow()));
}

// The row's last-sync text is how long ago the sync was, as the locale abbreviates it; a date
// with a time of its own would not say so ("Last synced Nov 14, 22:13" with no year).
TEST(VocabularySyncText, SaysHowLongAgoAsTheLocaleAbbreviatesIt) {
    const auto now = rt::Date::fromTimeIntervalSince1970(1'797'802'200);
    struct Case {
        const char* locale;
        double secondsAgo;
        const char* text;
    };
    const Case cases[] = {
        {"en_US", 300, "5 min. ago"},
        {"en_US", 3 * 3600, "3 hr. ago"},
        {"en_US", 400 * 86400, "1 yr. ago"},
        {"de_DE", 300, "vor 5 Min."},
        {"fr_FR", 2 * 86400, "il y a 2\u00A0j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + ", " + std::to_string(c.secondsAgo) + " s");
        rt::DependencyValues deps(rt::DependencyContext::test);
        deps.set<core::CalendarEnvironmentKey>(core::CalendarEnvironment{c.locale, "UTC"});
        rt::DependencyValues::withValues(deps, [&] {
            EXPECT_EQ(vocabularySyncText(ModesSyncState::idle(), 0, now.addingTimeInterval(-c.secondsAgo), now), c.text);
        });
    }
    EXPECT_EQ(vocabularySyncText(ModesSyncState::idle(), 0, std::nullopt, now), "Never synced");
    EXPECT_EQ(vocabularySyncText(ModesSyncState::idle(), 2, now, now), "2 pending");
}

// The feature appends an added pair to its list; the page lists the pairs as the store does,
// ascending input with letter case ignored, so the new pair stands in its place.
TEST_F(VocabularyPageTest, APairJustAddedIsListedInItsPlaceNotLast) {
    pages.set([&](auto& s) {
        for (const char* input : {"gonna", "kubectl", "Postgres", "Xvfb"})
            s.vocabularyEntries.push_back(core::VocabularyEntryData{.input = input});
    });
    window().resize(900, 640);
    window().show();
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    pages.set([&](auto& s) {
        for (const char* input : {"Debian", "k8s", "zsh"})
            s.vocabularyEntries.push_back(core::VocabularyEntryData{.input = input});
    });
    QApplication::processEvents();
    std::vector<std::pair<QPoint, std::string>> shown;
    for (const char* input : {"gonna", "kubectl", "Postgres", "Xvfb", "Debian", "k8s", "zsh"}) {
        auto* pill = child<VocabularyPillView>(page, input);
        ASSERT_NE(pill, nullptr) << input;
        shown.emplace_back(pill->pos(), input);
    }
    std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first.y(), a.first.x()) < std::pair(b.first.y(), b.first.x());
    });
    std::vector<std::string> order;
    for (const auto& [at, input] : shown) order.push_back(input);
    EXPECT_EQ(order, (std::vector<std::string>{"Debian", "gonna", "k8s", "kubectl", "Postgres",
                                               "Xvfb", "zsh"}));
}

// The pairs are worked from the keyboard: Tab goes from the add button through the pills as
// they are shown (a pill made later, listed first, comes first) to the sync button; Delete or
// Backspace on a pill deletes its pair, and the focus goes on to the pill that takes its place,
// the one before it after the last pill, and the word field after the only one.
TEST_F(VocabularyPageTest, ThePairsAreWorkedFromTheKeyboardInTheirShownOrder) {
    std::vector<core::VocabularyEntryData> entries;
    const auto entry = [](const char* input, std::optional<std::string> replacement = std::nullopt) {
        return core::VocabularyEntryData{.id = rt::Uuid::random(), .input = input, .replacement = replacement};
    };
    for (const char* input : {"gonna", "kubectl", "Postgres"}) entries.push_back(entry(input));
    pages.set([&](auto& s) { s.vocabularyEntries = entries; });
    window().show();
    QApplication::setActiveWindow(&window());
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    entries.push_back(entry("Debian"));
    entries.push_back(entry("zsh", "Z shell"));
    pages.set([&](auto& s) { s.vocabularyEntries = entries; });
    QApplication::processEvents();
    auto* add = child<QPushButton>(page, "add");
    auto* sync = child<QPushButton>(page, "syncVocabulary");
    std::vector<std::string> chain;
    for (QWidget* w = add->nextInFocusChain(); w && w != sync && w != add; w = w->nextInFocusChain())
        if (auto* pill = dynamic_cast<VocabularyPillView*>(w)) {
            EXPECT_EQ(pill->focusPolicy(), Qt::TabFocus);
            chain.push_back(pill->objectName().toStdString());
        }
    EXPECT_EQ(chain, (std::vector<std::string>{"Debian", "gonna", "kubectl", "Postgres", "zsh"}));
    EXPECT_EQ(child<VocabularyPillView>(page, "zsh")->accessibleName(),
              QString::fromStdString(vocabularyPillLabel({"zsh", std::string("Z shell")})));

    const struct {
        const char* deleted;
        Qt::Key key;
        const char* focusedAfter;  // none: the word field
    } steps[] = {{"gonna", Qt::Key_Delete, "kubectl"},
                 {"zsh", Qt::Key_Backspace, "Postgres"},
                 {"Debian", Qt::Key_Delete, "kubectl"},
                 {"kubectl", Qt::Key_Delete, "Postgres"},
                 {"Postgres", Qt::Key_Delete, nullptr}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.deleted);
        auto* pill = child<VocabularyPillView>(page, step.deleted);
        ASSERT_NE(pill, nullptr);
        pill->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(pill->hasFocus());
        QKeyEvent press(QEvent::KeyPress, step.key, Qt::NoModifier);
        QApplication::sendEvent(pill, &press);
        const auto sent = pages.sentOf<F::deleteVocabularyEntry>();
        const auto gone = std::find_if(entries.begin(), entries.end(),
                                       [&](const auto& e) { return e.input == step.deleted; });
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().id, gone->id);
        entries.erase(gone);
        pages.set([&](auto& s) { s.vocabularyEntries = entries; });
        QApplication::processEvents();
        QWidget* focused = QApplication::focusWidget();
        if (step.focusedAfter) {
            ASSERT_TRUE(focused);
            EXPECT_EQ(focused->objectName().toStdString(), step.focusedAfter);
        } else {
            EXPECT_EQ(focused, child<QLineEdit>(page, "word"));
        }
    }
}

// A long vocabulary arriving on the page in sight: its pills show at once, with their flow laid
// out once. Each left to be shown by the event loop laid the whole flow out again, so 5,000
// pairs froze the window for most of a minute the first time it showed them.
TEST_F(VocabularyPageTest, ALongVocabularyArrivingInSightShowsItsPillsAtOnce) {
    window().show();
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    QApplication::processEvents();
    std::vector<core::VocabularyEntryData> entries;
    for (int i = 0; i < 500; ++i)
        entries.push_back({.id = rt::Uuid::random(), .input = "term" + std::to_string(1000 + i)});
    pages.set([&](auto& s) { s.vocabularyEntries = entries; });
    std::size_t pills = 0, shown = 0;
    for (auto* widget : page.findChildren<QWidget*>())
        if (auto* pill = dynamic_cast<VocabularyPillView*>(widget)) {
            ++pills;
            if (pill->isVisible()) ++shown;
        }
    EXPECT_EQ(pills, entries.size());
    EXPECT_EQ(shown, entries.size());
    // Laid out in lines below the add section, the sync row below the last.
    QApplication::processEvents();
    auto* first = child<VocabularyPillView>(page, "term1000");
    auto* last = child<VocabularyPillView>(page, "term1499");
    ASSERT_TRUE(first && last);
    EXPECT_GT(last->mapTo(&page, QPoint()).y(), first->mapTo(&page, QPoint()).y());
    EXPECT_GE(child<QLabel>(page, "sync")->mapTo(&page, QPoint()).y(),
              last->mapTo(&page, QPoint(0, last->height())).y());
}

// A vocabulary near its limit: adding or deleting one pair makes or drops that pair's pill and
// keeps the others, rather than building every pill of the list again.
TEST_F(VocabularyPageTest, AddingOrDeletingOnePairKeepsTheOtherPills) {
    const auto entry = [](int i) {
        return core::VocabularyEntryData{.id = rt::Uuid::random(),
                                         .input = "term" + std::to_string(1000 + i)};
    };
    std::vector<core::VocabularyEntryData> entries;
    for (int i = 0; i < 300; ++i) entries.push_back(entry(i));
    pages.set([&](auto& s) { s.vocabularyEntries = entries; });
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    const auto pillsByName = [&] {
        std::map<std::string, VocabularyPillView*> out;
        // The pill has no meta-object of its own: findChildren would list every widget.
        for (auto* widget : page.findChildren<QWidget*>())
            if (auto* pill = dynamic_cast<VocabularyPillView*>(widget))
                out[pill->objectName().toStdString()] = pill;
        return out;
    };
    const auto before = pillsByName();
    ASSERT_EQ(before.size(), entries.size());

    struct Change {
        const char* what;
        std::function<void(std::vector<core::VocabularyEntryData>&)> edit;
    };
    for (const auto& change : std::vector<Change>{
             {"one added", [&](auto& list) { list.push_back(entry(-1)); }},
             {"one deleted", [](auto& list) { list.erase(list.begin() + 150); }},
         }) {
        SCOPED_TRACE(change.what);
        const auto shown = pillsByName();
        change.edit(entries);
        pages.set([&](auto& s) { s.vocabularyEntries = entries; });
        QApplication::processEvents();
        const auto now = pillsByName();
        ASSERT_EQ(now.size(), entries.size());
        std::size_t kept = 0;
        for (const auto& [name, pill] : now) {
            auto was = shown.find(name);
            if (was != shown.end() && was->second == pill) ++kept;
        }
        EXPECT_EQ(kept, std::min(shown.size(), now.size()));
    }
}

// The pairs flow in lines 8 apart, as many to a line as fit; a phrase wider than the page takes a
// line of its own at the page's width, its delete button inside it.
TEST_F(VocabularyPageTest, PillsFlowInLinesAndAPhraseWiderThanThePageIsNarrowedToIt) {
    const std::string phrase(300, 'w');
    pages.set([&](auto& s) {
        for (const char* input : {"k8s", "Velto", "Postgres"})
            s.vocabularyEntries.push_back(core::VocabularyEntryData{.input = input});
        s.vocabularyEntries.push_back(core::VocabularyEntryData{.input = phrase});
    });
    // Shown first: a window opens on its Home page.
    window().resize(900, 640);
    window().show();
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    QApplication::processEvents();
    auto* k8s = child<VocabularyPillView>(page, "k8s");
    auto* velto = child<VocabularyPillView>(page, "Velto");
    auto* postgres = child<VocabularyPillView>(page, "Postgres");
    auto* longest = child<VocabularyPillView>(page, QString::fromStdString(phrase));
    ASSERT_TRUE(k8s && velto && postgres && longest);
    EXPECT_EQ(velto->y(), k8s->y());
    EXPECT_EQ(postgres->y(), k8s->y());
    EXPECT_EQ(postgres->x(), k8s->geometry().right() + 1 + 8);  // in the order of their inputs
    EXPECT_EQ(longest->y(), k8s->geometry().bottom() + 1 + 8);
    EXPECT_EQ(longest->x(), k8s->x());
    EXPECT_LE(longest->geometry().right(), longest->parentWidget()->contentsRect().right());
    EXPECT_LE(longest->deleteRect().right(), longest->width());

    // More pairs added while the page is shown take more lines, and the sync row stands below
    // the last one (a page's sections are aligned to its top: they get the height they ask for).
    const char* more[] = {"Kubernetes", "kubectl", "gonna", "Velto Labs", "Xvfb", "openbox",
                          "PulseAudio", "GNOME Keyring", "Wayland", "Debian"};
    pages.set([&](auto& s) {
        for (const char* input : more)
            s.vocabularyEntries.push_back(core::VocabularyEntryData{.input = input});
    });
    QApplication::processEvents();
    int lowest = 0;
    for (const char* input : more) {
        auto* pill = child<VocabularyPillView>(page, input);
        ASSERT_NE(pill, nullptr) << input;
        lowest = std::max(lowest, pill->mapTo(&page, QPoint(0, pill->height())).y());
    }
    // The pills are made anew for a new list.
    longest = child<VocabularyPillView>(page, QString::fromStdString(phrase));
    ASSERT_NE(longest, nullptr);
    EXPECT_GT(lowest, longest->mapTo(&page, QPoint(0, longest->height())).y());
    auto* sync = child<QLabel>(page, "sync");
    EXPECT_GT(sync->mapTo(&page, QPoint(0, 0)).y(), lowest);
}

// Each pill's mark comes from the stored changes of its entry: none is synced, a waiting one
// pending, one whose sending failed an error; the marks follow the queue as it drains, and the
// error's retry syncs the whole vocabulary.
TEST_F(VocabularyPageTest, EachPillShowsTheSyncOfItsOwnStoredChanges) {
    const core::VocabularyEntryData fresh{.id = rt::Uuid::random(), .input = "k8s"};
    const core::VocabularyEntryData waiting{.id = rt::Uuid::random(), .input = "Velto"};
    const core::VocabularyEntryData failed{.id = rt::Uuid::random(), .input = "Postgres"};
    std::vector<PendingVocabularyChange> changes{
        {waiting.id, 0}, {failed.id, 0}, {failed.id, 2}, {rt::Uuid::random(), 1}};
    environment.pendingVocabularyChanges = [&changes] { return changes; };
    pages.set([&](auto& s) { s.vocabularyEntries = {fresh, waiting, failed}; });
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    auto status = [&](const char* input) {
        auto* pill = child<VocabularyPillView>(page, input);
        return pill ? pill->entry().syncStatusRaw : std::string("(no pill)");
    };
    EXPECT_EQ(status("k8s"), "synced");
    EXPECT_EQ(status("Velto"), "pending");
    EXPECT_EQ(status("Postgres"), "error");

    auto* pill = child<VocabularyPillView>(page, "Postgres");
    const QPointF mark = pill->indicatorRect().center();
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, mark, pill->mapToGlobal(mark), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(pill, &event);
    }
    EXPECT_EQ(pages.sentOf<F::triggerVocabSync>().size(), 1u);

    changes.clear();  // the server took them all; the next state brings the marks up to date
    pages.set([](auto& s) { s.vocabSyncState = ModesSyncState::success(3); });
    for (const char* input : {"k8s", "Velto", "Postgres"}) EXPECT_EQ(status(input), "synced");
}

// A send refused while signed out counts no attempt, yet it failed: its entry is marked so, and
// its pill shows the failure with its retry, where it spun on as if the pair were being sent.
TEST_F(VocabularyPageTest, APillWhoseEntryIsMarkedFailedShowsTheFailureWithoutAnAttempt) {
    const core::VocabularyEntryData refused{.id = rt::Uuid::random(), .input = "k8s"};
    environment.pendingVocabularyChanges = [&] {
        return std::vector<PendingVocabularyChange>{
            {.entryId = refused.id, .failedAttempts = 0, .entryFailed = true}};
    };
    pages.set([&](auto& s) { s.vocabularyEntries = {refused}; });
    auto& page = open<VocabularyPage>(Tab::vocabulary);
    auto* pill = child<VocabularyPillView>(page, "k8s");
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->entry().syncStatusRaw, "error");
}

// --- Modes --------------------------------------------------------------------------------

TEST(ModeLanguage, ReturningToTheGlobalSettingsClearsTheStoredLanguage) {
    EXPECT_EQ(modeLanguageUpdate(false, {.useGlobal = false, .language = "de"}), ModeLanguageUpdate{});
    EXPECT_EQ(modeLanguageUpdate(true, {.useGlobal = true, .language = "de", .translateTo = "en"}),
              (ModeLanguageUpdate{std::string(), std::string()}));
    EXPECT_EQ(modeLanguageUpdate(true, {.useGlobal = false, .language = "de", .translateTo = "en"}),
              (ModeLanguageUpdate{std::string("de"), std::string("en")}));
}

// A custom mode card's context menu, opened as the secondary button opens it; none without the
// card.
QMenu* openCardMenu(ModesPage& page, const std::string& mode) {
    auto* card = page.findChild<SelectableCard*>(QString::fromStdString(mode));
    if (!card) return nullptr;
    const QPoint at = card->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, card->mapToGlobal(at));
    QApplication::sendEvent(card, &event);
    return page.cardMenu();
}

// The action of that name chosen in the card's menu, as Return chooses the one highlighted.
bool chooseFromCardMenu(ModesPage& page, const std::string& mode, const char* action) {
    QMenu* menu = openCardMenu(page, mode);
    QAction* chosen = menu ? menu->findChild<QAction*>(action) : nullptr;
    if (!chosen) return false;
    menu->setActiveAction(chosen);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(menu, &enter);
    return true;
}

// The name the editor opens with from the card's "Edit", the editor closed again.
std::string editedFromCardMenu(ModesPage& page, const std::string& mode) {
    if (!chooseFromCardMenu(page, mode, "Edit") || !page.editor()) return "(no editor)";
    const auto name = page.editor()->findChild<QLineEdit*>("name")->text().toStdString();
    page.editor()->reject();
    QApplication::processEvents();
    return name;
}

// The editor of the mode named "Mine" from its card's "Edit", or of a new mode; none when it did
// not open.
CustomModeEditor* openEditor(ModesPage& page, bool editMine) {
    if (editMine) {
        if (!chooseFromCardMenu(page, "Mine", "Edit")) return nullptr;
    } else {
        auto* create = page.findChild<QPushButton*>(QStringLiteral("New Mode"));
        if (!create) return nullptr;
        create->click();
    }
    return page.editor();
}

class ModesPageTest : public SettingsWindowFixture {
protected:
    // The shown window's new-mode editor, its name and instructions written.
    CustomModeEditor* newModeEditor(ModesPage& page) {
        child<QPushButton>(page, "New Mode")->click();
        auto* editor = page.editor();
        if (!editor) return nullptr;
        child<QLineEdit>(*editor, "name")->setText("Email");
        child<QPlainTextEdit>(*editor, "prompt")->setPlainText("Write it as an email.");
        return editor;
    }
};

TEST_F(ModesPageTest, TheEditorsFailureShowsInItsFooterAndSuccessClosesIt) {
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    auto* editor = newModeEditor(page);
    ASSERT_NE(editor, nullptr);
    child<QPushButton>(*editor, "save")->click();
    ASSERT_EQ(pages.sentOf<F::createCustomMode>().size(), 1u);
    pages.set([](auto& s) { s.error = "The mode could not be saved."; });
    EXPECT_TRUE(editor->footerError()->isVisibleTo(editor));
    EXPECT_EQ(editor->footerError()->text(), QStringLiteral("The mode could not be saved."));
    // In the caption type and the theme's red, not the pure red of a plain palette.
    EXPECT_EQ(editor->footerError()->palette().color(QPalette::WindowText),
              toQColor(Theme::System::red()));
    EXPECT_EQ(editor->footerError()->font().pointSizeF(), Theme::Typography::caption().pointSizeF());
    EXPECT_FALSE(child<QLabel>(page, "error")->isVisibleTo(&page));
    EXPECT_TRUE(editor->isVisible());

    child<QPushButton>(*editor, "save")->click();  // retry
    EXPECT_EQ(pages.sentOf<F::dismissError>().size(), 1u);
    pages.set([](auto& s) {
        s.error.reset();
        s.customModes.push_back(core::CustomModeData{.name = "Email"});
    });
    EXPECT_FALSE(editor->isVisible());
}

// The editor's footer shows the store's refusal as written.
TEST_F(ModesPageTest, TheEditorsFailureIsShownAsWritten) {
    velto::testing::MarkupTexts markup;
    window().show();
    auto* editor = newModeEditor(open<ModesPage>(Tab::modes));
    ASSERT_NE(editor, nullptr);
    for (const auto& text : markup.all()) {
        child<QPushButton>(*editor, "save")->click();
        pages.set([&](auto& s) { s.error = text; });
        ASSERT_NO_FATAL_FAILURE(
            velto::testing::expectShownAsWritten(*editor->footerError(), text, markup));
    }
}

// A mode's language comes from the server as any text: one it cannot name is shown, upper-cased,
// as written in the editor's summary, never read as markup.
TEST_F(ModesPageTest, AServersUnknownLanguageIsShownAsWrittenInTheSummary) {
    velto::testing::MarkupTexts markup;
    pages.set([&](auto& s) {
        for (const auto& text : markup.all())
            s.customModes.push_back(
                core::CustomModeData{.name = text, .prompt = "Tidy.", .language = text});
    });
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    for (const auto& text : markup.all()) {
        ASSERT_TRUE(chooseFromCardMenu(page, text, "Edit"));
        auto* editor = page.editor();
        ASSERT_NE(editor, nullptr);
        ASSERT_NO_FATAL_FAILURE(velto::testing::expectShownAsWritten(
            *child<QLabel>(*editor, "languageSummary"), modeLanguageSummary(text, ""), markup));
        editor->reject();
    }
}

// The editor's icon choices, as the grid shows them: left to right, then the next row.
std::vector<SelectableCard*> editorIconCards(CustomModeEditor& editor) {
    std::vector<SelectableCard*> cards;
    for (auto* button : editor.findChildren<QAbstractButton*>())
        if (auto* card = dynamic_cast<SelectableCard*>(button)) cards.push_back(card);
    std::sort(cards.begin(), cards.end(), [&](auto* a, auto* b) {
        const QPoint pa = a->mapTo(&editor, QPoint(0, 0)), pb = b->mapTo(&editor, QPoint(0, 0));
        return std::pair(pa.y(), pa.x()) < std::pair(pb.y(), pb.x());
    });
    return cards;
}

// The names of the icon choices marked selected, for the eye and for a screen reader alike.
std::vector<std::string> selectedIcons(CustomModeEditor& editor) {
    std::vector<std::string> out;
    for (auto* card : editorIconCards(editor)) {
        EXPECT_EQ(QAccessible::queryAccessibleInterface(card)->state().checked, card->isSelected());
        if (card->isSelected()) out.push_back(card->objectName().toStdString());
    }
    return out;
}

// The editor offers the sixteen icons a mode can carry, in their order, eight to a row, each
// drawn as the icon of its name and named for a screen reader; a new mode starts with the
// sparkle. It offered a list of names most of which no mode could show.
TEST_F(ModesPageTest, TheEditorsIconGridHoldsTheSixteenIconsEightToARow) {
    window().show();
    auto* editor = newModeEditor(open<ModesPage>(Tab::modes));
    ASSERT_NE(editor, nullptr);
    const std::vector<std::string> order{
        "sparkle", "bolt",  "star",  "target",  "book",  "fileContent", "clipboard", "tag",
        "layers",  "chart", "gauge", "sliders", "gears", "microchip",   "earth",     "crown"};
    const auto cards = editorIconCards(*editor);
    ASSERT_EQ(cards.size(), order.size());
    std::set<QString> spoken;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(cards[i]->objectName().toStdString(), order[i]);
        auto* icon = child<NucleoIconView>(*cards[i], "icon");
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(rt::rawValue(icon->icon()), order[i]);
        const QPoint at = cards[i]->mapTo(editor, QPoint(0, 0));
        const QPoint first = cards[i / 8 * 8]->mapTo(editor, QPoint(0, 0));
        EXPECT_EQ(at.y(), first.y());  // in the row of its eight
        if (i >= 8) EXPECT_GT(at.y(), cards[0]->mapTo(editor, QPoint(0, 0)).y());
        if (i % 8 > 0) EXPECT_GT(at.x(), cards[i - 1]->mapTo(editor, QPoint(0, 0)).x());
        spoken.insert(cards[i]->accessibleName());
    }
    EXPECT_EQ(spoken.size(), order.size());
    EXPECT_FALSE(spoken.contains(QString()));
    EXPECT_EQ(selectedIcons(*editor), std::vector<std::string>{"sparkle"});
    editor->reject();
}

// A mode opens with its stored icon chosen, one no mode can carry with the sparkle; what is saved
// is the chosen icon's name, and the mode's card then draws that icon.
TEST_F(ModesPageTest, TheChosenIconIsSavedByItsNameAndTheModesCardDrawsIt) {
    using core::NucleoIcon;
    const struct {
        std::optional<std::string> stored;  // none: a new mode
        const char* opens;
        const char* chosen;  // none: left as it opened
        const char* saved;
        NucleoIcon drawn;
    } cases[] = {
        {std::nullopt, "sparkle", "crown", "crown", NucleoIcon::crown},
        {std::nullopt, "sparkle", nullptr, "sparkle", NucleoIcon::sparkle},
        {std::string("fileContent"), "fileContent", nullptr, "fileContent",
         NucleoIcon::fileContent},
        {std::string("pen"), "sparkle", nullptr, "sparkle", NucleoIcon::sparkle},
        {std::string("Crown"), "sparkle", "earth", "earth", NucleoIcon::earth},
        {std::string(), "sparkle", "gears", "gears", NucleoIcon::gears},
    };
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(new)") + " to " + (c.chosen ? c.chosen : "(same)"));
        pages.set([&](auto& s) {
            s.customModes.clear();
            if (c.stored)
                s.customModes.push_back({.name = "Mine", .prompt = "Tidy.", .icon = c.stored});
        });
        pages.sent.clear();
        auto* editor = openEditor(page, c.stored.has_value());
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(selectedIcons(*editor), std::vector<std::string>{c.opens});
        if (c.chosen) {
            auto* choice = child<QAbstractButton>(*editor, c.chosen);
            ASSERT_NE(choice, nullptr);
            choice->click();
            EXPECT_EQ(selectedIcons(*editor), std::vector<std::string>{c.chosen});
        }
        child<QLineEdit>(*editor, "name")->setText("Mine");
        child<QPlainTextEdit>(*editor, "prompt")->setPlainText("Tidy.");
        child<QPushButton>(*editor, "save")->click();
        std::optional<std::string> saved;
        if (c.stored) {
            ASSERT_EQ(pages.sentOf<F::updateCustomMode>().size(), 1u);
            saved = pages.sentOf<F::updateCustomMode>()[0].params.icon;
        } else {
            ASSERT_EQ(pages.sentOf<F::createCustomMode>().size(), 1u);
            saved = pages.sentOf<F::createCustomMode>()[0].params.icon;
        }
        EXPECT_EQ(saved, std::string(c.saved));
        // The mode as the store keeps it, which the page loads again.
        pages.spies->setModes({{.name = "Mine", .prompt = "Tidy.", .icon = saved}});
        pages.settle();
        if (page.editor()) page.editor()->reject();  // an update that changed nothing
        QApplication::processEvents();
        pages.settle();
        auto* card = child<QWidget>(page, "Mine");
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(child<NucleoIconView>(*card, "icon")->icon(), c.drawn);
    }
}

// The icon is chosen from the keyboard: Tab stops at the chosen icon, the arrows go to the icon
// beside, above or below (not past the grid's edge) without choosing it, Space, Return and Enter
// choose the one reached.
TEST_F(ModesPageTest, TheEditorsIconIsChosenFromTheKeyboard) {
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    auto* editor = newModeEditor(page);
    ASSERT_NE(editor, nullptr);
    auto press = [&](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = editor->focusWidget();
        if (!target) return;
        QKeyEvent down(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, key, modifiers);
        QApplication::sendEvent(target, &up);
    };
    auto focused = [&] {
        QWidget* w = editor->focusWidget();
        return w ? w->objectName().toStdString() : std::string("(none)");
    };
    child<QLineEdit>(*editor, "name")->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), "sparkle");
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        const char* focused;
        const char* selected;
    } steps[] = {
        {Qt::Key_Left, Qt::NoModifier, "sparkle", "sparkle"},  // the grid's edge
        {Qt::Key_Up, Qt::NoModifier, "sparkle", "sparkle"},
        {Qt::Key_Right, Qt::NoModifier, "bolt", "sparkle"},
        {Qt::Key_Space, Qt::NoModifier, "bolt", "bolt"},
        {Qt::Key_Down, Qt::NoModifier, "chart", "bolt"},
        {Qt::Key_Down, Qt::NoModifier, "chart", "bolt"},
        {Qt::Key_Return, Qt::NoModifier, "chart", "chart"},
        {Qt::Key_Right, Qt::NoModifier, "gauge", "chart"},
        {Qt::Key_Enter, Qt::KeypadModifier, "gauge", "gauge"},
        {Qt::Key_Up, Qt::NoModifier, "star", "gauge"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(QKeySequence(step.key).toString().toStdString() + " to " + step.focused);
        press(step.key, step.modifiers);
        EXPECT_EQ(focused(), step.focused);
        EXPECT_EQ(selectedIcons(*editor), std::vector<std::string>{step.selected});
    }
    // Back to the chosen icon, then on past the grid: Tab stops at no other icon.
    child<QLineEdit>(*editor, "name")->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), "gauge");
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), "prompt");
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), "gauge");
    child<QPushButton>(*editor, "save")->click();
    ASSERT_EQ(pages.sentOf<F::createCustomMode>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::createCustomMode>()[0].params.icon, std::string("gauge"));
}

// The editor's own texts, as written: its title and its save button's for a new and an edited
// mode, and, from the top, each section's title over its field and its note.
TEST_F(ModesPageTest, TheEditorsTextsReadAsWrittenInTheirOrder) {
    pages.set([](auto& s) { s.customModes = {{.name = "Mine", .prompt = "Tidy."}}; });
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    std::vector<std::string> texts{
        "",  // the header's title
        "Name",
        "A short, descriptive name for your mode",
        "Icon",
        "Instructions",
        "Tell the AI how to format transcriptions. Be specific about tone, style, and any special "
        "rules.",
        "Language Settings",
        "This mode uses your global language settings",
        "Custom language settings override global settings when this mode is active.",
        "Mode Vocabulary",
        "0/100",
        "Add words or phrases specific to this mode. Global vocabulary is also applied."};
    for (const bool edit : {false, true}) {
        SCOPED_TRACE(edit ? "edit" : "new");
        auto* editor = openEditor(page, edit);
        ASSERT_NE(editor, nullptr);
        texts[0] = edit ? "Edit Mode" : "New Custom Mode";
        EXPECT_EQ(editor->windowTitle().toStdString(), texts[0]);
        EXPECT_EQ(child<QPushButton>(*editor, "save")->text(),
                  edit ? QStringLiteral("Save") : QStringLiteral("Create"));
        EXPECT_EQ(child<QLineEdit>(*editor, "name")->placeholderText(),
                  QStringLiteral("e.g., Technical Writing, Legal Documents"));
        std::vector<std::pair<int, std::string>> shown;
        for (auto* label : editor->findChildren<QLabel*>())
            if (label->isVisibleTo(editor) && !label->text().isEmpty())
                shown.emplace_back(label->mapTo(editor, QPoint(0, 0)).y(),
                                   label->text().toStdString());
        std::sort(shown.begin(), shown.end());
        std::vector<std::string> read;
        for (const auto& [y, text] : shown) read.push_back(text);
        EXPECT_EQ(read, texts);
        // The name field stands between its title and its note, the prompt field likewise.
        const auto top = [&](QWidget* w) { return w->mapTo(editor, QPoint(0, 0)).y(); };
        const auto labelled = [&](const std::string& text) {
            return std::find_if(shown.begin(), shown.end(),
                                [&](const auto& s) { return s.second == text; })
                ->first;
        };
        EXPECT_GT(top(child<QLineEdit>(*editor, "name")), labelled(texts[1]));
        EXPECT_LT(top(child<QLineEdit>(*editor, "name")), labelled(texts[2]));
        EXPECT_GT(top(child<QPlainTextEdit>(*editor, "prompt")), labelled(texts[4]));
        EXPECT_LT(top(child<QPlainTextEdit>(*editor, "prompt")), labelled(texts[5]));
        editor->reject();
        QApplication::processEvents();
    }
}

// "Examples" under the instructions starts collapsed every time the sheet opens, whatever was
// typed, and only the user opens it: three cards to read, in their order, that write nothing.
TEST_F(ModesPageTest, TheEditorsExamplesStartCollapsedAndOpenOnlyByTheUser) {
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    auto* editor = newModeEditor(page);
    ASSERT_NE(editor, nullptr);
    auto* toggle = child<QAbstractButton>(*editor, "examples");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), QStringLiteral("Examples"));
    EXPECT_EQ(toggle->font().pointSizeF(), Theme::Typography::caption().pointSizeF());
    auto* cards = child<QWidget>(*editor, "exampleCards");
    ASSERT_NE(cards, nullptr);
    EXPECT_FALSE(cards->isVisibleTo(editor));
    toggle->click();
    ASSERT_TRUE(cards->isVisibleTo(editor));
    std::vector<std::pair<std::string, std::string>> shown;
    for (auto* card : cards->findChildren<QWidget*>("exampleCard")) {
        auto* title = child<QLabel>(*card, "exampleTitle");
        auto* text = child<QLabel>(*card, "exampleText");
        ASSERT_TRUE(title && text);
        EXPECT_EQ(title->font().weight(), QFont::DemiBold);
        EXPECT_EQ(text->textFormat(), Qt::PlainText);
        shown.emplace_back(title->text().toStdString(), text->text().toStdString());
        // For reading only: a click on a card leaves the instructions as they are.
        for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, QPointF(4, 4), card->mapToGlobal(QPointF(4, 4)), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                              Qt::NoModifier);
            QApplication::sendEvent(card, &event);
        }
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Technical Writing",
         "Use formal language. Preserve all technical terms exactly. Format code references with "
         "backticks. Use complete sentences."},
        {"Meeting Notes",
         "Use bullet points for action items. Include speaker names when mentioned. Keep it "
         "concise but capture key decisions."},
        {"Creative Writing",
         "Preserve creative expression and stylistic choices. Don't over-correct informal "
         "language. Maintain the speaker's unique voice."}};
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(child<QPlainTextEdit>(*editor, "prompt")->toPlainText(),
              QStringLiteral("Write it as an email."));
    toggle->click();
    EXPECT_FALSE(cards->isVisibleTo(editor));
    toggle->click();
    editor->reject();
    QApplication::processEvents();

    // Opened again, after it was left open: collapsed.
    editor = newModeEditor(page);
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(child<QWidget>(*editor, "exampleCards")->isVisibleTo(editor));
    editor->reject();
}

// The sheet's header: its title in the title type and a close button that ends the sheet like
// Cancel, nothing handed on, however much was changed. The sheet is 500 by 600 where the
// display holds it, and the instructions field is no placeholder's.
TEST_F(ModesPageTest, TheEditorsHeaderClosesItWithoutSaving) {
    pages.set([](auto& s) { s.customModes = {{.name = "Mine", .prompt = "Tidy."}}; });
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    for (const bool edit : {false, true}) {
        SCOPED_TRACE(edit ? "edit" : "new");
        QPointer<CustomModeEditor> editor = openEditor(page, edit);
        ASSERT_TRUE(editor);
        EXPECT_EQ(editor->size(), QSize(500, 600));
        auto* title = child<QLabel>(*editor, "title");
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text(), edit ? QStringLiteral("Edit Mode") : QStringLiteral("New Custom Mode"));
        EXPECT_EQ(title->font().pointSizeF(), Theme::Typography::title().pointSizeF());
        auto* prompt = child<QPlainTextEdit>(*editor, "prompt");
        EXPECT_TRUE(prompt->placeholderText().isEmpty());
        EXPECT_GE(prompt->minimumHeight(), 120);
        child<QLineEdit>(*editor, "name")->setText("Email");
        prompt->setPlainText("Write it as an email.");
        auto* close = child<QAbstractButton>(*editor, "close");
        ASSERT_NE(close, nullptr);
        // Right of the title, on its line.
        EXPECT_GT(close->mapTo(editor, QPoint()).x(), title->mapTo(editor, QPoint()).x());
        EXPECT_LT(close->mapTo(editor, QPoint()).y(), child<QLineEdit>(*editor, "name")->mapTo(editor, QPoint()).y());
        close->click();
        EXPECT_TRUE(!editor || !editor->isVisible());
        QApplication::processEvents();
        EXPECT_EQ(page.editor(), nullptr);
    }
    EXPECT_TRUE(pages.sentOf<F::createCustomMode>().empty());
    EXPECT_TRUE(pages.sentOf<F::updateCustomMode>().empty());
}

// A button as the pointer meets it: entered, pressed and let go at its centre.
void pointer(QWidget* target, QEvent::Type type) {
    const QPointF at = QRectF(target->rect()).center();
    if (type == QEvent::Enter) {
        QEnterEvent event(at, at, target->mapToGlobal(at));
        QApplication::sendEvent(target, &event);
        return;
    }
    if (type == QEvent::Leave) {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(target, &event);
        return;
    }
    QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// The footer's buttons: Cancel secondary and never disabled, Create primary and disabled until
// the name and the instructions hold a visible character; disabled, it is faded, stands at its
// size under the pointer and a press neither shrinks it nor saves; held, the primary loses its
// raised edge.
TEST_F(ModesPageTest, TheEditorsFooterButtonsFollowTheirStyleAndTheSaveCondition) {
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    child<QPushButton>(page, "New Mode")->click();
    auto* editor = page.editor();
    ASSERT_NE(editor, nullptr);
    auto* save = dynamic_cast<SkeuomorphicButton*>(child<QPushButton>(*editor, "save"));
    auto* cancel = dynamic_cast<SkeuomorphicButton*>(child<QPushButton>(*editor, "Cancel"));
    ASSERT_TRUE(save && cancel);
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_TRUE(save->showsBevel());
    EXPECT_FALSE(cancel->showsBevel());
    pointer(save, QEvent::Enter);
    clock->advance(rt::seconds(1));
    EXPECT_TRUE(save->isHovered());
    EXPECT_DOUBLE_EQ(save->scale(), 1.0);
    pointer(save, QEvent::MouseButtonPress);
    clock->advance(rt::seconds(1));
    EXPECT_FALSE(save->isPressed());
    EXPECT_DOUBLE_EQ(save->scale(), 1.0);
    pointer(save, QEvent::MouseButtonRelease);
    EXPECT_TRUE(pages.sentOf<F::createCustomMode>().empty());

    // Enabled under the pointer it grows.
    child<QLineEdit>(*editor, "name")->setText("Email");
    child<QPlainTextEdit>(*editor, "prompt")->setPlainText("Write it as an email.");
    ASSERT_TRUE(save->isEnabled());
    clock->advance(rt::seconds(1));
    EXPECT_DOUBLE_EQ(save->scale(), 1.02);
    pointer(save, QEvent::MouseButtonPress);
    EXPECT_FALSE(save->showsBevel());
    pointer(save, QEvent::MouseButtonRelease);
    EXPECT_TRUE(save->showsBevel());
    EXPECT_EQ(pages.sentOf<F::createCustomMode>().size(), 1u);
    editor->reject();
}

// "Create Custom Mode" and the editor's Create grow to 1.02 under the pointer, shrink to 0.97
// while held even though hovered, grow again when let go over them and act on the click; each
// change moves along the clock.
TEST_F(ModesPageTest, TheSpringButtonsGrowUnderThePointerAndShrinkWhileHeld) {
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    auto* create = dynamic_cast<SpringButton*>(child<QPushButton>(page, "New Mode"));
    ASSERT_NE(create, nullptr);
    auto* editor = newModeEditor(page);
    ASSERT_NE(editor, nullptr);
    auto* save = dynamic_cast<SpringButton*>(child<QPushButton>(*editor, "save"));
    ASSERT_NE(save, nullptr);
    for (auto* button : {save, create}) {
        SCOPED_TRACE(button->objectName().toStdString());
        pointer(button, QEvent::Enter);
        EXPECT_DOUBLE_EQ(button->scale(), 1.0);  // not at once: along the clock
        clock->advance(rt::seconds(1));
        EXPECT_DOUBLE_EQ(button->scale(), 1.02);
        pointer(button, QEvent::MouseButtonPress);
        EXPECT_TRUE(button->isPressed());
        clock->advance(rt::seconds(1));
        EXPECT_DOUBLE_EQ(button->scale(), 0.97);
        pointer(button, QEvent::MouseButtonRelease);
        EXPECT_FALSE(button->isPressed());
        clock->advance(rt::seconds(1));
        EXPECT_DOUBLE_EQ(button->scale(), 1.02);
        pointer(button, QEvent::Leave);
        clock->advance(rt::seconds(1));
        EXPECT_DOUBLE_EQ(button->scale(), 1.0);
    }
    EXPECT_EQ(pages.sentOf<F::createCustomMode>().size(), 1u);
    // The page's click opened the editor of a new mode afresh.
    ASSERT_NE(page.editor(), nullptr);
    EXPECT_TRUE(child<QLineEdit>(*page.editor(), "name")->text().isEmpty());
    page.editor()->reject();
}

// The mode's own vocabulary as the editor lists it: each pair's word, its replacement under it
// when it has one, a divider between rows; the counter of the pairs held. A new mode has none.
std::vector<std::pair<std::string, std::string>> vocabularyRows(CustomModeEditor& editor) {
    std::vector<QWidget*> rows;
    for (auto* row : editor.findChildren<QWidget*>("vocabularyEntry"))
        if (row->isVisibleTo(&editor)) rows.push_back(row);
    std::sort(rows.begin(), rows.end(), [&](QWidget* a, QWidget* b) {
        return a->mapTo(&editor, QPoint(0, 0)).y() < b->mapTo(&editor, QPoint(0, 0)).y();
    });
    std::vector<std::pair<std::string, std::string>> read;
    for (auto* row : rows) {
        auto* replacement = row->findChild<QLabel*>("replacement");
        read.emplace_back(row->findChild<QLabel*>("input")->text().toStdString(),
                          replacement ? replacement->text().toStdString() : "");
    }
    return read;
}

int vocabularyDividers(CustomModeEditor& editor) {
    int n = 0;
    for (auto* divider :
         editor.findChild<QWidget*>("vocabularyList")->findChildren<QFrame*>("divider"))
        n += divider->isVisibleTo(&editor);
    return n;
}

core::ModeVocabularyEntryData pair(std::string input, std::optional<std::string> replacement) {
    return {rt::Uuid::random(), std::move(input), std::move(replacement)};
}

TEST_F(ModesPageTest, TheEditorListsAnEditedModesVocabularyWithItsCounter) {
    pages.set([](auto& s) {
        s.customModes = {{.name = "Mine",
                          .prompt = "Tidy.",
                          .vocabulary = {pair("asap", "as soon as possible"),
                                         pair("<b>Velto</b>", std::nullopt), pair("k8s", "")}}};
    });
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    ASSERT_TRUE(chooseFromCardMenu(page, "Mine", "Edit"));
    auto* editor = page.editor();
    ASSERT_NE(editor, nullptr);
    ASSERT_NE(child<QLabel>(*editor, "vocabularyCounter"), nullptr);
    EXPECT_EQ(child<QLabel>(*editor, "vocabularyCounter")->text(), QStringLiteral("3/100"));
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(vocabularyRows(*editor),
              (Rows{{"asap", "→ as soon as possible"}, {"<b>Velto</b>", ""}, {"k8s", ""}}));
    EXPECT_EQ(vocabularyDividers(*editor), 2);
    for (auto* label : child<QWidget>(*editor, "vocabularyList")->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    editor->reject();
    QApplication::processEvents();

    child<QPushButton>(page, "New Mode")->click();
    ASSERT_NE(page.editor(), nullptr);
    EXPECT_EQ(child<QLabel>(*page.editor(), "vocabularyCounter")->text(), QStringLiteral("0/100"));
    EXPECT_FALSE(child<QWidget>(*page.editor(), "vocabularyList")->isVisibleTo(page.editor()));
    EXPECT_EQ(child<QLineEdit>(*page.editor(), "vocabularyInput")->placeholderText(),
              QStringLiteral("Word or phrase"));
    EXPECT_EQ(child<QLineEdit>(*page.editor(), "vocabularyReplacement")->placeholderText(),
              QStringLiteral("Replacement (optional)"));
    page.editor()->reject();
}

// "Add" waits for a word that is not blank, and stays disabled while 100 pairs are held; removing
// one of them enables it again.
TEST_F(ModesPageTest, TheEditorsAddIsDisabledForABlankInputAndAtTheLimit) {
    std::vector<core::ModeVocabularyEntryData> full;
    for (int i = 0; i < 100; ++i) full.push_back(pair("word " + std::to_string(i), std::nullopt));
    pages.set([&](auto& s) {
        s.customModes = {{.name = "Full", .prompt = "Tidy.", .vocabulary = full}};
    });
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    auto* editor = newModeEditor(page);
    ASSERT_NE(editor, nullptr);
    auto* input = child<QLineEdit>(*editor, "vocabularyInput");
    auto* add = child<QPushButton>(*editor, "addVocabulary");
    ASSERT_TRUE(input && add);
    EXPECT_EQ(add->text(), QStringLiteral("Add"));
    const struct {
        const char* input;
        bool enabled;
    } cases[] = {{"", false}, {"  \t ", false}, {" a ", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        input->setText(c.input);
        EXPECT_EQ(add->isEnabled(), c.enabled);
    }
    editor->reject();
    QApplication::processEvents();

    ASSERT_TRUE(chooseFromCardMenu(page, "Full", "Edit"));
    editor = page.editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(child<QLabel>(*editor, "vocabularyCounter")->text(), QStringLiteral("100/100"));
    add = child<QPushButton>(*editor, "addVocabulary");
    child<QLineEdit>(*editor, "vocabularyInput")->setText("more");
    EXPECT_FALSE(add->isEnabled());
    child<QPushButton>(*editor, "removeVocabulary")->click();
    QApplication::processEvents();
    EXPECT_EQ(child<QLabel>(*editor, "vocabularyCounter")->text(), QStringLiteral("99/100"));
    EXPECT_TRUE(add->isEnabled());
    editor->reject();
}

// Add takes the word and its replacement without the white space around them (a blank
// replacement is none), appends the pair and empties both fields; the same word may be added
// twice, and a row's remove button drops only its own pair. Return in the fields adds nothing.
TEST_F(ModesPageTest, TheEditorsAddTrimsAndClearsItsFieldsAndRemoveDropsTheEntry) {
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    auto* editor = newModeEditor(page);
    ASSERT_NE(editor, nullptr);
    auto* input = child<QLineEdit>(*editor, "vocabularyInput");
    auto* replacement = child<QLineEdit>(*editor, "vocabularyReplacement");
    ASSERT_TRUE(input && replacement);
    pages.sent.clear();
    input->setText("  asap ");
    replacement->setText(" as soon  as possible  ");
    for (QLineEdit* field : {input, replacement}) {
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(field, &enter);
    }
    EXPECT_TRUE(vocabularyRows(*editor).empty());
    EXPECT_TRUE(pages.sentOf<F::createCustomMode>().empty());
    EXPECT_TRUE(editor->isVisible());
    child<QPushButton>(*editor, "addVocabulary")->click();
    EXPECT_EQ(input->text(), QString());
    EXPECT_EQ(replacement->text(), QString());
    input->setText("asap");
    replacement->setText("   ");
    child<QPushButton>(*editor, "addVocabulary")->click();
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(vocabularyRows(*editor), (Rows{{"asap", "→ as soon  as possible"}, {"asap", ""}}));
    EXPECT_EQ(vocabularyDividers(*editor), 1);
    EXPECT_EQ(child<QLabel>(*editor, "vocabularyCounter")->text(), QStringLiteral("2/100"));
    child<QPushButton>(*editor, "removeVocabulary")->click();  // the first row's
    QApplication::processEvents();
    EXPECT_EQ(vocabularyRows(*editor), (Rows{{"asap", ""}}));
    EXPECT_EQ(vocabularyDividers(*editor), 0);
    child<QPushButton>(*editor, "save")->click();
    ASSERT_EQ(pages.sentOf<F::createCustomMode>().size(), 1u);
    const auto sent = pages.sentOf<F::createCustomMode>()[0].params.vocabulary;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input, "asap");
    EXPECT_EQ(sent[0].replacement, std::nullopt);  // absent, not ""
    editor->reject();
}

// A save hands on the list as it stands, for a new mode and for an edited one (its stored pairs
// with their ids, then the added one); the mode as stored then opens with that list.
TEST_F(ModesPageTest, TheEditorSavesItsVocabularyAndTheStoredModeHoldsIt) {
    const auto stored = pair("asap", "as soon as possible");
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    for (const bool edit : {false, true}) {
        SCOPED_TRACE(edit ? "edit" : "new");
        pages.set([&](auto& s) {
            s.customModes.clear();
            if (edit)
                s.customModes.push_back(
                    {.name = "Mine", .prompt = "Tidy.", .vocabulary = {stored}});
        });
        pages.sent.clear();
        auto* editor = openEditor(page, edit);
        ASSERT_NE(editor, nullptr);
        child<QLineEdit>(*editor, "name")->setText("Mine");
        child<QPlainTextEdit>(*editor, "prompt")->setPlainText("Tidy.");
        ASSERT_NE(child<QLineEdit>(*editor, "vocabularyInput"), nullptr);
        child<QLineEdit>(*editor, "vocabularyInput")->setText("Velto");
        child<QLineEdit>(*editor, "vocabularyReplacement")->setText("velto");
        child<QPushButton>(*editor, "addVocabulary")->click();
        child<QPushButton>(*editor, "save")->click();
        std::vector<core::ModeVocabularyEntryData> sent;
        if (edit) {
            ASSERT_EQ(pages.sentOf<F::updateCustomMode>().size(), 1u);
            ASSERT_TRUE(pages.sentOf<F::updateCustomMode>()[0].params.vocabulary);
            sent = *pages.sentOf<F::updateCustomMode>()[0].params.vocabulary;
        } else {
            ASSERT_EQ(pages.sentOf<F::createCustomMode>().size(), 1u);
            sent = pages.sentOf<F::createCustomMode>()[0].params.vocabulary;
        }
        ASSERT_EQ(sent.size(), edit ? 2u : 1u);
        if (edit) EXPECT_EQ(sent[0], stored);
        EXPECT_EQ(sent.back().input, "Velto");
        EXPECT_EQ(sent.back().replacement, std::optional<std::string>("velto"));
        // The mode as the store keeps it, which the page loads again.
        pages.spies->setModes({{.name = "Mine", .prompt = "Tidy.", .vocabulary = sent}});
        pages.settle();
        if (page.editor()) page.editor()->reject();
        QApplication::processEvents();
        pages.settle();
        ASSERT_TRUE(chooseFromCardMenu(page, "Mine", "Edit"));
        ASSERT_NE(page.editor(), nullptr);
        using Rows = std::vector<std::pair<std::string, std::string>>;
        const Rows listed = edit ? Rows{{"asap", "→ as soon as possible"}, {"Velto", "→ velto"}}
                                 : Rows{{"Velto", "→ velto"}};
        EXPECT_EQ(vocabularyRows(*page.editor()), listed);
        page.editor()->reject();
        QApplication::processEvents();
    }
}

// The editor is drawn in the settings' appearance, the one it opened in and the one chosen while
// it is open: its background is the theme's, its fields' text reads on it, and so do its icons.
TEST_F(ModesPageTest, TheEditorAndItsIconsFollowTheAppearance) {
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    applyAppearance("dark");
    child<QPushButton>(page, "New Mode")->click();
    auto* editor = page.editor();
    ASSERT_NE(editor, nullptr);
    auto* name = child<QLineEdit>(*editor, "name");
    name->setText("Email");
    auto* icon = child<QWidget>(*editor, "bolt");  // not the chosen one
    ASSERT_NE(icon, nullptr);
    for (const auto& [raw, scheme] : {std::pair{"dark", core::Appearance::dark},
                                      std::pair{"light", core::Appearance::light},
                                      std::pair{"dark", core::Appearance::dark}}) {
        SCOPED_TRACE(raw);
        applyAppearance(raw);
        const QColor text = toQColor(Theme::Colors::textPrimary(), scheme);
        const QImage sheet = editor->grab().toImage();
        if (const char* dir = std::getenv("VELTO_SCREENSHOTS"))
            sheet.save(QStringLiteral("%1/mode-editor-%2.png").arg(QString::fromLocal8Bit(dir), QString::fromUtf8(raw)));
        // Below the buttons, out of the glare: the sheet's own material over the window colour.
        const QRect margin(16, editor->height() - 6, editor->width() - 32, 4);
        const QColor material = testing::commonColour(sheet, margin);
        const QColor window = toQColor(Theme::Colors::background(), scheme);
        // Within what the blending of the material rounds off.
        for (const auto& [got, want] : {std::pair{material.red(), window.red()},
                                        std::pair{material.green(), window.green()},
                                        std::pair{material.blue(), window.blue()}})
            EXPECT_NEAR(got, want, 2) << material.name().toStdString();
        const QRect field(name->mapTo(editor, QPoint(0, 0)), name->size());
        const QColor fieldBackground = testing::commonColour(sheet, field);
        EXPECT_GE(testing::contrastRatio(testing::paintedOver(text, fieldBackground), fieldBackground), 4.5);
        EXPECT_GE(testing::contrastRatio(testing::inkAgainst(sheet, field, fieldBackground), fieldBackground), 4.5);
        // An icon is a graphic: 3:1 against its card (WCAG 1.4.11).
        const QRect choice(icon->mapTo(editor, QPoint(0, 0)), icon->size());
        const QColor card = testing::commonColour(sheet, choice);
        EXPECT_GE(testing::contrastRatio(testing::inkAgainst(sheet, choice, card), card), 3.0);
    }
    editor->reject();
    AppearanceResolver::setMode(AppearanceResolver::Mode::system);
}

// The editor is worked from the keyboard: Tab leaves the Prompt field without writing into it,
// Return in the name field does nothing, Ctrl+Return saves, and Escape closes the sheet.
TEST_F(ModesPageTest, TheEditorIsWorkedFromTheKeyboard) {
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    child<QPushButton>(page, "New Mode")->click();
    auto* editor = page.editor();
    ASSERT_NE(editor, nullptr);
    auto* prompt = child<QPlainTextEdit>(*editor, "prompt");
    child<QLineEdit>(*editor, "name")->setText("Email");
    prompt->setPlainText("Write it as an email.");
    prompt->setFocus();
    auto press = [](QWidget* target, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(target, &event);
    };
    press(prompt, Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"));
    EXPECT_EQ(prompt->toPlainText(), QStringLiteral("Write it as an email."));
    EXPECT_NE(editor->focusWidget(), prompt);

    // Return in the name field neither saves nor closes the sheet.
    auto* name = child<QLineEdit>(*editor, "name");
    name->setFocus();
    press(name, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    press(name, Qt::Key_Enter, Qt::KeypadModifier, QStringLiteral("\r"));
    EXPECT_TRUE(pages.sentOf<F::createCustomMode>().empty());
    EXPECT_TRUE(editor->isVisible());
    prompt->setFocus();

    press(prompt, Qt::Key_Return, Qt::ControlModifier, QStringLiteral("\r"));
    EXPECT_EQ(prompt->toPlainText(), QStringLiteral("Write it as an email."));
    ASSERT_EQ(pages.sentOf<F::createCustomMode>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::createCustomMode>()[0].params.prompt, "Write it as an email.");

    press(editor, Qt::Key_Escape, Qt::NoModifier, QString());
    EXPECT_FALSE(editor->isVisible());
}

TEST_F(ModesPageTest, EditingAModeWithoutTouchingTheLanguageKeepsIt) {
    window().show();
    pages.set([](auto& s) {
        s.customModes.push_back(core::CustomModeData{.name = "Notes", .prompt = "Tidy."});
    });
    auto& page = open<ModesPage>(Tab::modes);
    ASSERT_TRUE(chooseFromCardMenu(page, "Notes", "Edit"));
    child<QPushButton>(*page.editor(), "save")->click();
    ASSERT_EQ(pages.sentOf<F::updateCustomMode>().size(), 1u);
    const auto params = pages.sentOf<F::updateCustomMode>()[0].params;
    EXPECT_EQ(params.language, std::nullopt);
    EXPECT_EQ(params.name, "Notes");

    ASSERT_TRUE(chooseFromCardMenu(page, "Notes", "Edit"));
    auto* global = child<QAbstractButton>(*page.editor(), "useGlobal");
    global->click();  // a language of its own
    global->click();  // and back to the global settings
    child<QPushButton>(*page.editor(), "save")->click();
    ASSERT_EQ(pages.sentOf<F::updateCustomMode>().size(), 2u);
    EXPECT_EQ(pages.sentOf<F::updateCustomMode>()[1].params.language, std::string());
}

TEST(ModeLanguage, SummaryUnderTheFlowPicker) {
    EXPECT_EQ(modeLanguageSummary("auto", ""), "Language will be automatically detected");
    EXPECT_EQ(modeLanguageSummary("auto", "en"), "Speak in Auto-detect, transcribe to English");
    EXPECT_EQ(modeLanguageSummary("en", "en"), "Transcribe in English");
    EXPECT_EQ(modeLanguageSummary("fr", ""), "Transcribe in French");
}

// The editor's language section: a mode's own language shows in the flow picker with its
// summary, a mode without one shows the global note (its stored target unread), the toggle
// keeps the choice, and a choice made in the picker is what is saved.
TEST_F(ModesPageTest, TheEditorShowsTheModesLanguageInTheFlowPickerAndSavesAChoice) {
    window().show();
    const struct {
        const char* name;
        std::optional<std::string> language, translateTo;
        bool global;
        const char* source;
        const char* target;
        const char* summary;
    } cases[] = {
        {"French", std::string("fr"), std::nullopt, false, "French", "No translation",
         "Transcribe in French"},
        {"Global", std::nullopt, std::string("de"), true, "Auto-detect", "No translation",
         "Language will be automatically detected"},
        {"ToEnglish", std::string("auto"), std::string("en"), false, "Auto-detect", "English",
         "Speak in Auto-detect, transcribe to English"},
    };
    pages.set([&](auto& s) {
        for (const auto& c : cases)
            s.customModes.push_back(core::CustomModeData{.name = c.name,
                                                         .prompt = "Tidy.",
                                                         .language = c.language,
                                                         .translateTo = c.translateTo});
    });
    auto& page = open<ModesPage>(Tab::modes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(chooseFromCardMenu(page, c.name, "Edit"));
        auto* editor = page.editor();
        ASSERT_NE(editor, nullptr);
        auto* global = child<QAbstractButton>(*editor, "useGlobal");
        EXPECT_EQ(global->isChecked(), c.global);
        EXPECT_EQ(child<QLabel>(*editor, "globalNote")->isVisibleTo(editor), c.global);
        EXPECT_EQ(editor->languageFlow()->isVisibleTo(editor), !c.global);
        if (c.global) global->click();  // the mode's own language starts from detection
        EXPECT_TRUE(editor->languageFlow()->isVisibleTo(editor));
        EXPECT_EQ(editor->languageFlow()->sourceDropdown()->text().toStdString(), c.source);
        EXPECT_EQ(editor->languageFlow()->targetDropdown()->text().toStdString(), c.target);
        EXPECT_EQ(child<QLabel>(*editor, "languageSummary")->text().toStdString(), c.summary);
        editor->reject();
    }

    ASSERT_TRUE(chooseFromCardMenu(page, "French", "Edit"));
    auto* editor = page.editor();
    auto* flow = editor->languageFlow();
    flow->targetDropdown()->click();
    child<QAbstractButton>(*flow->targetPopover(), "de")->click();
    EXPECT_EQ(child<QLabel>(*editor, "languageSummary")->text(),
              QStringLiteral("Speak in French, transcribe to German"));
    auto* global = child<QAbstractButton>(*editor, "useGlobal");
    global->click();
    global->click();  // off and on again: the choice stays
    EXPECT_EQ(flow->targetDropdown()->text(), QStringLiteral("German"));
    child<QPushButton>(*editor, "save")->click();
    ASSERT_EQ(pages.sentOf<F::updateCustomMode>().size(), 1u);
    const auto params = pages.sentOf<F::updateCustomMode>()[0].params;
    EXPECT_EQ(params.language, std::string("fr"));
    EXPECT_EQ(params.translateTo, std::string("de"));
}

TEST(ModeSelection, DescriptionOfBuiltInAndCustomModes) {
    const auto id = *rt::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    const std::string hundred(100, 'x');
    auto withPrompt = [&](std::string prompt) {
        return std::vector<core::CustomModeData>{{.id = id, .name = "Mine", .prompt = std::move(prompt)}};
    };
    EXPECT_EQ(customModeSelection(id), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    const struct {
        std::string selected;
        std::vector<core::CustomModeData> modes;
        std::string shown;
    } cases[] = {
        {"off", {}, "Raw transcription, no AI processing"},
        {"code", {}, "Preserves technical terms and syntax"},
        {"Email", {}, ""},  // exact values only
        {customModeSelection(id), withPrompt(hundred), hundred},
        {customModeSelection(id), withPrompt(hundred + "y"), hundred + "..."},
        // Characters are counted, not bytes: "é" is two bytes.
        {customModeSelection(id), withPrompt(std::string(99, 'x') + "\u00e9\u00e9"),
         std::string(99, 'x') + "\u00e9..."},
        // A character is what a person sees as one: a flag, an emoji with its skin tone, a
        // letter with a combining accent are not cut apart.
        {customModeSelection(id), withPrompt(std::string(99, 'x') + "\U0001F1E9\U0001F1EA!"),
         std::string(99, 'x') + "\U0001F1E9\U0001F1EA..."},
        {customModeSelection(id), withPrompt(std::string(99, 'x') + "\U0001F44D\U0001F3FD"),
         std::string(99, 'x') + "\U0001F44D\U0001F3FD"},
        {customModeSelection(id), withPrompt(std::string(99, 'x') + "e\u0301y"),
         std::string(99, 'x') + "e\u0301..."},
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", withPrompt("Tidy."), ""},  // lower case names none
        {"not a mode", withPrompt("Tidy."), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(selectedModeDescription(c.selected, c.modes), c.shown) << c.selected;
}

class ModesSelectionTest : public SettingsWindowFixture {
protected:
    std::string stored() const {
        return rt::coerceString(pages.defaults->object("selectedMode")).value_or("(none)");
    }
    static std::vector<std::string> selectedCards(QWidget& page) {
        std::vector<std::string> out;
        for (auto* button : page.findChildren<QAbstractButton*>())
            // Cards replaced go once the event loop runs; the hidden ones are not shown.
            if (auto* card = dynamic_cast<SelectableCard*>(button);
                card && card->isVisibleTo(&page)) {
                // A screen reader hears the mark as the card's checked state.
                EXPECT_EQ(QAccessible::queryAccessibleInterface(card)->state().checked,
                          card->isSelected())
                    << card->objectName().toStdString();
                if (card->isSelected()) out.push_back(card->objectName().toStdString());
            }
        return out;
    }
    // The custom cards shown, from the last built-in card to "Create Custom Mode" as Tab
    // meets them.
    static std::vector<std::string> cardsInTabOrder(QWidget& page) {
        auto* create = child<QPushButton>(page, "New Mode");
        std::vector<std::string> chain;
        for (QWidget* w = child<SelectableCard>(page, "code")->nextInFocusChain(); w && w != create;
             w = w->nextInFocusChain()) {
            if (!w->isVisibleTo(&page) || !(w->focusPolicy() & Qt::TabFocus)) continue;
            chain.push_back(w->objectName().toStdString());
            if (chain.size() > 40) break;
        }
        return chain;
    }
    const rt::Uuid id = *rt::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
};

// Each stored selection against the card marked, the line under the built-in row and the
// privacy note, which shows while any mode is on.
TEST_F(ModesSelectionTest, TheStoredSelectionMarksItsCardDescribesItAndShowsThePrivacyNote) {
    pages.set(
        [&](auto& s) { s.customModes.push_back({.id = id, .name = "Mine", .prompt = "Tidy."}); });
    const struct {
        std::optional<std::string> stored;
        std::vector<std::string> selected;
        std::string description;
        bool privacy;
    } cases[] = {
        {std::nullopt, {"off"}, "Raw transcription, no AI processing", false},
        {"email", {"email"}, "Professional tone for email composition", true},
        {customModeSelection(id), {"Mine"}, "Tidy.", true},
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", {}, "", true},
        {"gone", {}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        // Stored elsewhere: the feature's observation brings it to the page.
        if (c.stored) pages.defaults->set("selectedMode", rt::PreferenceValue(*c.stored));
        pages.settle();
        auto& page = open<ModesPage>(Tab::modes);
        EXPECT_EQ(selectedCards(page), c.selected);
        EXPECT_EQ(child<QLabel>(page, "modeDescription")->text().toStdString(), c.description);
        EXPECT_EQ(child<QWidget>(page, "privacy")->isVisibleTo(&page), c.privacy);
    }
}

// A screen reader reads each card by its mode's name: the cards draw their titles themselves.
TEST_F(ModesSelectionTest, EachCardIsNamedForAScreenReader) {
    pages.set([&](auto& s) { s.customModes.push_back({.id = id, .name = "Mine", .prompt = "Tidy."}); });
    auto& page = open<ModesPage>(Tab::modes);
    auto nameOf = [](QWidget* card) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(card);
        return face ? face->text(QAccessible::Name).toStdString() : std::string("(none)");
    };
    for (const auto& mode : builtInModes()) {
        SCOPED_TRACE(mode.rawValue);
        auto* card = child<SelectableCard>(page, QString::fromStdString(mode.rawValue));
        EXPECT_EQ(nameOf(card), mode.title);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(card)->text(QAccessible::Description)
                      .toStdString(),
                  mode.description);
    }
    EXPECT_EQ(nameOf(child<SelectableCard>(page, "Mine")), "Mine");
}

// The custom modes' cards, three to a row, are worked from the keyboard: Tab goes from the
// built-in modes through each card, in the order shown, to "Create Custom Mode"; the arrows go
// to the card beside, above or below; Return, Enter and Space select the card's mode and
// Shift+F10 opens its menu. On a change of the modes the keyboard stays on its card, or goes to
// the card now in the place of a mode deleted or disabled, and to "Create Custom Mode" after
// the last; it fell back to the window's first control.
TEST_F(ModesSelectionTest, TheCustomModesAreWorkedFromTheKeyboardInTheirShownOrder) {
    std::vector<core::CustomModeData> modes;
    for (const char* name : {"A", "B", "C", "D", "E"})
        modes.push_back({.id = rt::Uuid::random(), .name = name, .prompt = "Tidy."});
    window().show();
    QApplication::setActiveWindow(&window());
    auto& page = open<ModesPage>(Tab::modes);
    pages.set([&](auto& s) { s.customModes = modes; });
    QApplication::processEvents();
    auto* create = child<QPushButton>(page, "New Mode");
    EXPECT_EQ(cardsInTabOrder(page), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    const auto focusedName = [&] {
        QWidget* f = QApplication::focusWidget();
        if (!f) return std::string("(none)");
        if (f == create) return std::string("create");
        return f->objectName().toStdString();
    };
    const auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                          const QString& text = {}) {
        QWidget* to = QApplication::focusWidget();
        QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
        QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
        QApplication::sendEvent(to, &down);
        QApplication::sendEvent(to, &up);
    };
    child<QWidget>(page, "A")->setFocus(Qt::TabFocusReason);
    // The rows: A B C, then D E.
    const struct {
        int key;
        const char* reached;
    } moves[] = {{Qt::Key_Right, "B"}, {Qt::Key_Down, "E"},  {Qt::Key_Down, "E"},
                 {Qt::Key_Up, "B"},    {Qt::Key_Right, "C"}, {Qt::Key_Right, "C"},
                 {Qt::Key_Down, "C"},  {Qt::Key_Left, "B"},  {Qt::Key_Left, "A"},
                 {Qt::Key_Left, "A"},  {Qt::Key_Up, "A"},    {Qt::Key_Down, "D"}};
    for (const auto& m : moves) {
        press(m.key);
        EXPECT_EQ(focusedName(), m.reached) << QKeySequence(m.key).toString().toStdString();
    }
    // The keys that select, each on the card holding the keyboard.
    const struct {
        const char* card;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
    } selections[] = {{"D", Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r")},
                      {"E", Qt::Key_Enter, Qt::KeypadModifier, QStringLiteral("\r")},
                      {"B", Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")}};
    for (const auto& c : selections) {
        SCOPED_TRACE(c.card);
        child<QWidget>(page, c.card)->setFocus(Qt::TabFocusReason);
        press(c.key, c.modifiers, c.text);
        const auto& mode = *std::find_if(modes.begin(), modes.end(),
                                         [&](const auto& m) { return m.name == c.card; });
        EXPECT_EQ(pages.state().settings.selectedMode, customModeSelection(mode.id));
        EXPECT_EQ(selectedCards(page), std::vector<std::string>{c.card});
    }
    // Shift+F10 opens the menu of the card holding the keyboard.
    press(Qt::Key_F10, Qt::ShiftModifier);
    QPointer<QMenu> menu = page.cardMenu();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->isVisible());
    menu->setActiveAction(menu->findChild<QAction*>("Edit"));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(menu, &enter);
    ASSERT_NE(page.editor(), nullptr);
    EXPECT_EQ(child<QLineEdit>(*page.editor(), "name")->text(), QStringLiteral("B"));
    page.editor()->reject();
    QApplication::processEvents();
    QApplication::setActiveWindow(&window());

    // A mode deleted, then one disabled, under the keyboard: it goes on to the card now in their
    // place; the last deleted, to "Create Custom Mode".
    child<QWidget>(page, "A")->setFocus(Qt::TabFocusReason);
    modes.erase(modes.begin());
    pages.set([&](auto& s) { s.customModes = modes; });
    QApplication::processEvents();
    EXPECT_EQ(focusedName(), "B");
    modes[0].isEnabled = false;
    pages.set([&](auto& s) { s.customModes = modes; });
    QApplication::processEvents();
    EXPECT_EQ(focusedName(), "C");
    EXPECT_EQ(cardsInTabOrder(page), (std::vector<std::string>{"C", "D", "E"}));
    modes.clear();
    pages.set([&](auto& s) { s.customModes = modes; });
    QApplication::processEvents();
    EXPECT_EQ(focusedName(), "create");
}

// The cards stand three to a row: columns of one width, 8 apart, filling the grid's width; rows
// 8 apart, each as tall as its tallest card (a card with a sync badge), a shorter card centred
// in it; a last row of one card in the first column.
TEST_F(ModesSelectionTest, TheCardsStandThreeToARowWithTheGapsBetweenThem) {
    std::vector<core::CustomModeData> modes;
    SettingsEnvironment::CustomModeSyncStatuses statuses;
    for (int i = 0; i < 7; ++i) {
        modes.push_back(
            {.id = rt::Uuid::random(), .name = "Mode " + std::to_string(i), .prompt = "Tidy."});
        statuses[modes.back().id] = i == 1 ? "pending" : i == 5 ? "error" : "synced";
    }
    environment.observeCustomModeSyncStatuses = [&](auto handler) {
        handler(statuses);
        return rt::Subscription();
    };
    window().resize(900, 700);
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    pages.set([&](auto& s) { s.customModes = modes; });
    for (int i = 0; i < 5; ++i) QApplication::processEvents();  // the layouts settle
    auto* grid = child<QWidget>(page, "customModes");
    ASSERT_NE(grid, nullptr);
    std::vector<QRect> cards;
    for (int i = 0; i < 7; ++i) {
        auto* card = child<SelectableCard>(page, QString::fromStdString(modes[i].name));
        ASSERT_NE(card, nullptr) << i;
        EXPECT_TRUE(card->isVisibleTo(&page)) << i;
        // Where it stands in the grid's room (its parent reaches beyond it, for the hover).
        cards.push_back(QRect(grid->mapFrom(&page, card->mapTo(&page, QPoint())), card->size()));
    }
    const auto bottom = [](const QRect& r) { return r.y() + r.height(); };
    const auto right = [](const QRect& r) { return r.x() + r.width(); };
    const int width = grid->width();
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        const QRect* r = &cards[static_cast<std::size_t>(row * 3)];
        EXPECT_EQ(r[0].x(), 0);
        EXPECT_EQ(r[1].x(), right(r[0]) + 8);
        EXPECT_EQ(r[2].x(), right(r[1]) + 8);
        EXPECT_EQ(right(r[2]), width);
        for (int k = 0; k < 3; ++k) {
            EXPECT_LE(std::abs(r[k].width() - (width - 16) / 3), 1) << k;
            EXPECT_GE(r[k].width(), 10);
            EXPECT_EQ(r[k].x(), cards[static_cast<std::size_t>(k)].x()) << k;  // one column
        }
    }
    // Row 0: the badge of mode 1 makes it taller than 0 and 2, which are centred beside it.
    EXPECT_GT(cards[1].height(), cards[0].height());
    EXPECT_EQ(cards[0].height(), cards[2].height());
    EXPECT_LE(std::abs(cards[0].center().y() - cards[1].center().y()), 1);
    EXPECT_EQ(cards[1].y(), 0);
    // Row 1 starts 8 under row 0's tallest card; its own tallest is mode 5's.
    EXPECT_EQ(cards[5].y(), bottom(cards[1]) + 8);
    EXPECT_LE(std::abs(cards[3].center().y() - cards[5].center().y()), 1);
    // Row 2: one card without a badge, in the first column, 8 under row 1.
    EXPECT_EQ(cards[6].y(), bottom(cards[5]) + 8);
    EXPECT_EQ(cards[6].x(), 0);
    EXPECT_EQ(cards[6].width(), cards[0].width());
    EXPECT_EQ(cards[6].height(), cards[0].height());
    EXPECT_EQ(grid->height(), bottom(cards[6]));
    if (const char* dir = std::getenv("VELTO_SCREENSHOTS")) {
        child<SelectableCard>(page, "Mode 4")->click();
        for (const char* raw : {"light", "dark"}) {
            applyAppearance(raw);
            QApplication::processEvents();
            window().grab().save(QStringLiteral("%1/mode-cards-%2.png")
                                     .arg(QString::fromLocal8Bit(dir), QString::fromUtf8(raw)));
        }
        AppearanceResolver::setMode(AppearanceResolver::Mode::system);
    }
}

// Only the enabled modes have a card (a mode is disabled from the server); the counter and the
// limit still count every mode, and a selected mode that was disabled keeps its description
// without a card. With every mode disabled the grid is empty, not the empty state.
TEST_F(ModesSelectionTest, ADisabledModeHasNoCard) {
    const auto other = rt::Uuid::random();
    std::vector<core::CustomModeData> modes{
        {.id = rt::Uuid::random(), .name = "On", .prompt = "Tidy."},
        {.id = id, .name = "Off", .prompt = "Kept while off.", .isEnabled = false},
        {.id = other, .name = "Also on", .prompt = "Shorter."}};
    pages.defaults->set("selectedMode", rt::PreferenceValue(customModeSelection(id)));
    pages.settle();
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    pages.set([&](auto& s) { s.customModes = modes; });
    QApplication::processEvents();
    EXPECT_NE(child<QWidget>(page, "On"), nullptr);
    EXPECT_NE(child<QWidget>(page, "Also on"), nullptr);
    EXPECT_EQ(child<QWidget>(page, "Off"), nullptr);
    EXPECT_EQ(cardsInTabOrder(page), (std::vector<std::string>{"On", "Also on"}));
    // The second card shown stands in the second column.
    EXPECT_GT(child<QWidget>(page, "Also on")->x(), child<QWidget>(page, "On")->x());
    EXPECT_EQ(child<QLabel>(page, "modeCount")->text(), QStringLiteral("3/10"));
    EXPECT_EQ(child<QLabel>(page, "modeDescription")->text(), QStringLiteral("Kept while off."));
    EXPECT_EQ(selectedCards(page), std::vector<std::string>{});

    for (auto& m : modes) m.isEnabled = false;
    pages.set([&](auto& s) { s.customModes = modes; });
    QApplication::processEvents();
    EXPECT_TRUE(cardsInTabOrder(page).empty());
    EXPECT_FALSE(child<QWidget>(page, "noCustomModes")->isVisibleTo(&page));
    EXPECT_EQ(child<QLabel>(page, "modeCount")->text(), QStringLiteral("3/10"));
    EXPECT_TRUE(child<QPushButton>(page, "New Mode")->isVisibleTo(&page));
}

// A card's context menu holds "Edit", a separator and "Delete", and each acts on the mode of
// the card it was opened on: Edit opens the editor on it, Delete asks about it and deletes
// nothing by itself.
TEST_F(ModesSelectionTest, TheCardMenuHoldsEditASeparatorAndDeleteForItsMode) {
    const auto other = rt::Uuid::random();
    pages.set([&](auto& s) {
        s.customModes = {{.id = id, .name = "Mine", .prompt = "Tidy."},
                         {.id = other, .name = "Theirs", .prompt = "Shorter."}};
    });
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    QPointer<QMenu> menu = openCardMenu(page, "Theirs");
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->isVisible());
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Edit"));
    EXPECT_FALSE(actions[0]->icon().isNull());
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Delete"));
    EXPECT_FALSE(actions[2]->icon().isNull());
    menu->close();
    QApplication::processEvents();

    EXPECT_EQ(editedFromCardMenu(page, "Theirs"), "Theirs");
    EXPECT_EQ(editedFromCardMenu(page, "Mine"), "Mine");

    ASSERT_TRUE(chooseFromCardMenu(page, "Theirs", "Delete"));
    QPointer<QMessageBox> question = page.deleteConfirmation();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->text(), QStringLiteral("Delete \"Theirs\"?"));
    EXPECT_TRUE(pages.sentOf<F::deleteCustomMode>().empty());
    child<QPushButton>(*question, "confirmDelete")->click();
    ASSERT_EQ(pages.sentOf<F::deleteCustomMode>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::deleteCustomMode>()[0].id, other);

    // A menu open on a card whose mode goes (a sync disabled it) closes with the card.
    menu = openCardMenu(page, "Mine");
    ASSERT_TRUE(menu);
    pages.set([&](auto& s) { s.customModes[0].isEnabled = false; });
    EXPECT_TRUE(!menu || !menu->isVisible());
}

// A change of the modes touches only the cards it changes: a refreshed prompt or a rename
// updates the mode's card in place, a deletion, an insertion or a mode disabled or enabled
// removes or makes that one card; every other card stays the same widget, and Tab still follows
// the shown order. Each change made every card again, which froze the window with a long list.
TEST_F(ModesSelectionTest, AChangeOfTheModesKeepsTheCardsOfTheModesItLeaves) {
    std::vector<core::CustomModeData> modes;
    for (const char* name : {"A", "B", "C"})
        modes.push_back({.id = rt::Uuid::random(), .name = name, .prompt = "Tidy."});
    pages.set([&](auto& s) { s.customModes = modes; });
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    QApplication::processEvents();
    const struct {
        const char* change;
        std::function<void(std::vector<core::CustomModeData>&)> apply;
        std::vector<std::string> kept;  // the names whose card stays the same widget
    } cases[] = {
        {"disable", [](auto& m) { m[1].isEnabled = false; }, {"A", "C"}},
        {"enable", [](auto& m) { m[1].isEnabled = true; }, {"A", "C"}},
        {"refresh", [](auto& m) { m[2].prompt = "Edited elsewhere."; }, {"A", "B", "C"}},
        {"rename", [](auto& m) { m[0].name = "A2"; }, {"A2", "B", "C"}},
        {"delete", [](auto& m) { m.erase(m.begin() + 1); }, {"A2", "C"}},
        {"insert",
         [](auto& m) { m.insert(m.begin() + 1, {.id = rt::Uuid::random(), .name = "N"}); },
         {"A2", "C"}},
        {"reorder", [](auto& m) { std::swap(m[0], m[2]); }, {"A2", "C", "N"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        std::map<rt::Uuid, QPointer<QWidget>> before;
        for (const auto& m : modes) before[m.id] = child<QWidget>(page, QString::fromStdString(m.name));
        c.apply(modes);
        pages.set([&](auto& s) { s.customModes = modes; });
        QApplication::processEvents();
        std::vector<std::string> kept, expectedChain;
        for (const auto& m : modes) {
            auto* card = child<QWidget>(page, QString::fromStdString(m.name));
            if (!m.isEnabled) {
                EXPECT_EQ(card, nullptr) << m.name;
                continue;
            }
            ASSERT_NE(card, nullptr) << m.name;
            if (before.count(m.id) && before[m.id] == card) kept.push_back(m.name);
            EXPECT_EQ(card->accessibleName().toStdString(), m.name);
            EXPECT_EQ(child<QLabel>(*card, "name")->text().toStdString(), m.name);
            expectedChain.push_back(m.name);
        }
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(cardsInTabOrder(page), expectedChain);
        // Edit opens the mode as now shown.
        EXPECT_EQ(editedFromCardMenu(page, modes[0].name), modes[0].name);
    }
}

// A name is shown as written on its card and read whole by a screen reader: an '&' is no
// shortcut's mark and markup is text.
TEST_F(ModesSelectionTest, AModesNameIsShownAsWrittenOnItsCard) {
    for (const std::string name : {"Q&A", "&Delete", "Tom && Jerry", "&amp; <b>x</b>"}) {
        SCOPED_TRACE(name);
        pages.set([&](auto& s) {
            s.customModes = {{.id = id, .name = name, .prompt = "Tidy."}};
        });
        auto& page = open<ModesPage>(Tab::modes);
        auto* card = child<QWidget>(page, QString::fromStdString(name));
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(
            QAccessible::queryAccessibleInterface(card)->text(QAccessible::Name).toStdString(),
            name);
        auto* label = child<QLabel>(*card, "name");
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), name);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->buddy(), nullptr);
    }
}

// A long name is cut to one line on its card with an ellipsis: at full width it widened the page
// past the window and the built-in cards stretched out of sight.
TEST_F(ModesSelectionTest, ALongNameIsCutOnItsCardAndLeavesThePageItsWidth) {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "Long name ";
    window().show();
    auto& page = open<ModesPage>(Tab::modes);
    pages.settle();
    pages.set([&](auto& s) { s.customModes = {{.id = id, .name = name, .prompt = "Tidy."}}; });
    for (int i = 0; i < 5; ++i) QApplication::processEvents();  // the layouts settle
    auto* scroll = page.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
    auto* card = child<QWidget>(page, QString::fromStdString(name));
    ASSERT_NE(card, nullptr);
    const QRect shown(QPoint(0, 0), scroll->viewport()->size());
    EXPECT_TRUE(shown.contains(QRect(card->mapTo(scroll->viewport(), QPoint(0, 0)), card->size())));
    auto* label = child<QLabel>(*card, "name");
    EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), card->width());
    EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing());  // one line
    EXPECT_EQ(QAccessible::queryAccessibleInterface(card)->text(QAccessible::Name).toStdString(),
              name);
}

// A long list costs what is in view: the page makes the cards it shows (and the first and the
// last, where Tab enters the grid), three to a row in the list's order as before. Scrolled to
// the end, the last mode's card is there and its menu acts on it; Tab goes on from the last card
// made to the next mode's. A card was made for every mode at once, which held the window for
// seconds with a few hundred modes.
TEST_F(ModesSelectionTest, ALongListMakesOnlyTheCardsInViewAndScrollingShowsTheRest) {
    std::vector<core::CustomModeData> modes;
    for (int i = 0; i < 300; ++i)
        modes.push_back({.id = rt::Uuid::random(), .name = "Mode " + std::to_string(i),
                         .prompt = "Tidy.", .isEnabled = true});
    window().show();
    QApplication::setActiveWindow(&window());
    pages.settle();  // the opening's loads, over the spies, are in
    auto& page = open<ModesPage>(Tab::modes);
    pages.set([&](auto& s) { s.customModes = modes; });
    for (int i = 0; i < 5; ++i) QApplication::processEvents();  // the layouts settle
    auto* scroll = page.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    auto* viewport = scroll->viewport();
    const auto inView = [&](QWidget* w) {
        return QRect(QPoint(0, 0), viewport->size())
            .contains(QRect(w->mapTo(viewport, QPoint(0, 0)), w->size()));
    };
    // The cards made by their modes' places, and those in view.
    const auto made = [&] {
        std::map<int, SelectableCard*> cards;
        for (auto* card : page.findChildren<SelectableCard*>())
            if (card->objectName().startsWith(QStringLiteral("Mode ")))
                cards[card->objectName().mid(5).toInt()] = card;
        return cards;
    };
    // Every card in view where the grid puts it: in its mode's column, three to a row, 8 apart.
    const auto expectCardsInGrid = [&](const std::map<int, SelectableCard*>& cards) {
        for (const auto& [index, card] : cards) {
            if (!inView(card)) continue;
            EXPECT_TRUE(card->isVisibleTo(&page)) << index;
            const auto beside = cards.find(index + 1);
            if (index % 3 < 2 && beside != cards.end()) {
                EXPECT_EQ(beside->second->x(), card->x() + card->width() + 8) << index;
                EXPECT_EQ(beside->second->y(), card->y()) << index;
            }
            const auto below = cards.find(index + 3);
            if (below != cards.end() && inView(below->second)) {
                EXPECT_EQ(below->second->y(), card->y() + card->height() + 8) << index;
                EXPECT_EQ(below->second->x(), card->x()) << index;
            }
        }
    };
    auto* first = child<SelectableCard>(page, "Mode 0");
    ASSERT_NE(first, nullptr);
    const std::size_t rows =
        static_cast<std::size_t>(viewport->height() / (first->height() + 8)) + 2;
    auto cards = made();
    EXPECT_LE(cards.size(), rows * 3 + 1);  // and the last card
    EXPECT_GE(cards.size(), 6u);
    expectCardsInGrid(cards);

    // Tab from the lowest card made goes on to the next mode's card, in view.
    int lastInView = 0;
    for (const auto& [index, card] : cards)
        if (index < 299) lastInView = index;
    ASSERT_EQ(cards.count(lastInView + 1), 0u);
    cards[lastInView]->setFocus(Qt::TabFocusReason);
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(cards[lastInView], &tab);
    QApplication::processEvents();
    auto* reached = QApplication::focusWidget();
    ASSERT_NE(reached, nullptr);
    EXPECT_EQ(reached->objectName().toStdString(), "Mode " + std::to_string(lastInView + 1));
    EXPECT_TRUE(inView(reached));
    QKeyEvent backtab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
    QApplication::sendEvent(reached, &backtab);
    EXPECT_EQ(QApplication::focusWidget(), made()[lastInView]);

    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QApplication::processEvents();
    cards = made();
    EXPECT_LE(cards.size(), rows * 3 + 2);  // the first and the one holding the keyboard too
    expectCardsInGrid(cards);
    for (int index : {297, 298, 299}) {
        ASSERT_EQ(cards.count(index), 1u) << index;
        EXPECT_TRUE(inView(cards[index])) << index;
    }
    auto* last = cards[299];
    last->click();
    EXPECT_EQ(pages.state().settings.selectedMode, customModeSelection(modes[299].id));
    EXPECT_EQ(selectedCards(page), std::vector<std::string>{"Mode 299"});
    EXPECT_EQ(editedFromCardMenu(page, "Mode 299"), "Mode 299");
    ASSERT_TRUE(chooseFromCardMenu(page, "Mode 299", "Delete"));
    QPointer<QMessageBox> question = page.deleteConfirmation();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->text(), QStringLiteral("Delete \"Mode 299\"?"));
    child<QPushButton>(*question, "confirmDelete")->click();
    ASSERT_EQ(pages.sentOf<F::deleteCustomMode>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::deleteCustomMode>()[0].id, modes[299].id);
}

TEST_F(ModesSelectionTest, ClickingACardStoresItsSelectionAndDeletingTheSelectedModeTurnsModesOff) {
    pages.set(
        [&](auto& s) { s.customModes.push_back({.id = id, .name = "Mine", .prompt = "Tidy."}); });
    auto& page = open<ModesPage>(Tab::modes);
    child<SelectableCard>(page, "email")->click();
    // The feature's state holds the choice at once, the store once the write ran.
    EXPECT_EQ(pages.state().settings.selectedMode, "email");
    EXPECT_EQ(selectedCards(page), std::vector<std::string>{"email"});
    EXPECT_EQ(child<QLabel>(page, "modeDescription")->text(),
              QStringLiteral("Professional tone for email composition"));
    pages.settle();
    EXPECT_EQ(stored(), "email");
    child<SelectableCard>(page, "Mine")->click();
    pages.settle();
    EXPECT_EQ(stored(), customModeSelection(id));
    using B = F::binding;
    EXPECT_EQ(pages.sentOf<B>(), (std::vector<B>{{F::Setting::selectedMode, std::string("email")},
                                                 {F::Setting::selectedMode, customModeSelection(id)}}));

    // Delete asks first, the name shown as written; Cancel keeps the mode and its selection.
    pages.set([&](auto& s) { s.customModes[0].name = "<b>Mine</b>"; });
    ASSERT_TRUE(chooseFromCardMenu(page, "<b>Mine</b>", "Delete"));
    QPointer<QMessageBox> question = page.deleteConfirmation();
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->isVisible());
    EXPECT_EQ(question->text(), QStringLiteral("Delete \"<b>Mine</b>\"?"));
    EXPECT_EQ(question->textFormat(), Qt::PlainText);
    EXPECT_EQ(question->informativeText(), QStringLiteral("This action cannot be undone."));
    question->button(QMessageBox::Cancel)->click();
    pages.settle();
    EXPECT_TRUE(pages.sentOf<F::deleteCustomMode>().empty());
    EXPECT_EQ(stored(), customModeSelection(id));

    // Confirmed, "off" is selected before the deletion is sent, whatever its outcome.
    ASSERT_TRUE(chooseFromCardMenu(page, "<b>Mine</b>", "Delete"));
    question = page.deleteConfirmation();
    ASSERT_TRUE(question);
    EXPECT_TRUE(pages.sentOf<F::deleteCustomMode>().empty());
    child<QPushButton>(*question, "confirmDelete")->click();
    ASSERT_EQ(pages.sentOf<F::deleteCustomMode>().size(), 1u);
    EXPECT_EQ(pages.sentOf<F::deleteCustomMode>()[0].id, id);
    ASSERT_GE(pages.sent.size(), 2u);
    EXPECT_EQ(pages.sent[pages.sent.size() - 2],
              F::Action(B{F::Setting::selectedMode, std::string("off")}));
    EXPECT_EQ(selectedCards(page), std::vector<std::string>{"off"});
    pages.settle();
    EXPECT_EQ(stored(), "off");
}

// The counter counts disabled modes too; at ten the button gives way to the limit's text.
TEST_F(ModesSelectionTest, TheCounterTheEmptyStateAndTheLimit) {
    auto& page = open<ModesPage>(Tab::modes);
    for (std::size_t count : {0u, 1u, 9u, 10u}) {
        SCOPED_TRACE(count);
        pages.set([&](auto& s) {
            s.customModes.clear();
            for (std::size_t i = 0; i < count; ++i)
                s.customModes.push_back({.id = rt::Uuid::random(),
                                         .name = "Mode " + std::to_string(i),
                                         .isEnabled = i % 2 == 0});
        });
        EXPECT_EQ(child<QLabel>(page, "modeCount")->text().toStdString(),
                  std::to_string(count) + "/10");
        EXPECT_EQ(child<QWidget>(page, "noCustomModes")->isVisibleTo(&page), count == 0);
        EXPECT_EQ(child<QPushButton>(page, "New Mode")->isVisibleTo(&page), count < 10);
        auto* limit = child<QLabel>(page, "modeLimit");
        EXPECT_EQ(limit->isVisibleTo(&page), count == 10);
        EXPECT_EQ(limit->text(), QStringLiteral("Maximum of 10 custom modes reached"));
    }
}

// A card shows its mode's stored icon by its exact name, one of the sixteen a mode can carry;
// any other name (another letter case, none, one of another icon set) shows the sparkle.
TEST_F(ModesSelectionTest, ACardShowsItsModesIconByItsExactName) {
    using core::NucleoIcon;
    const struct {
        std::optional<std::string> stored;
        NucleoIcon shown;
    } cases[] = {
        {"crown", NucleoIcon::crown},   {"fileContent", NucleoIcon::fileContent},
        {"earth", NucleoIcon::earth},   {"Crown", NucleoIcon::sparkle},
        {"", NucleoIcon::sparkle},      {std::nullopt, NucleoIcon::sparkle},
        {"trash", NucleoIcon::sparkle}, {"crown ", NucleoIcon::sparkle},
    };
    auto& page = open<ModesPage>(Tab::modes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        EXPECT_EQ(customModeIcon(c.stored), c.shown);
        pages.set([&](auto& s) { s.customModes = {{.id = id, .name = "Mine", .icon = c.stored}}; });
        auto* card = child<QWidget>(page, "Mine");
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(child<NucleoIconView>(*card, "icon")->icon(), c.shown);
    }
}

TEST(ModeSyncBadge, OnlyTheExactTextsCount) {
    const struct {
        std::string raw;
        std::optional<ModeSyncBadge> badge;
    } cases[] = {
        {"synced", std::nullopt},
        {"error", ModeSyncBadge{"Error", true}},
        {"pending", ModeSyncBadge{"Syncing", false}},
        {"", ModeSyncBadge{"Syncing", false}},
        {"Synced", ModeSyncBadge{"Syncing", false}},
        {"ERROR", ModeSyncBadge{"Syncing", false}},
        {"localOnly", ModeSyncBadge{"Syncing", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(modeSyncBadge(c.raw), c.badge) << c.raw;
}

// The cards over the stored modes of a real store, synced with the reference server: each
// card's badge follows its record's sync status, which the sync changes without the feature.
class ModesSyncBadgeTest : public SettingsWindowFixture {
protected:
    ModesSyncBadgeTest() {
        environment.observeCustomModeSyncStatuses = [this](auto handler) {
            return services->customModes()->observeSyncStatuses(std::move(handler));
        };
    }
    std::shared_ptr<ModesServices> makeServices() {
        ModesServices::Options o;
        o.executor = &pages.executor;
        o.isConnected = [this] { return online.load(); };
        o.addConnectionObserver = [](std::function<void()>) { return std::shared_ptr<void>(); };
        o.authenticatedClient = [this]() -> std::shared_ptr<const client::APIProtocol> {
            return api;
        };
        o.defaults = platform::UserDefaults::inMemory();
        o.dispatch = [](std::function<void()> work) { work(); };
        return std::make_shared<ModesServices>(container, o);
    }
    std::shared_ptr<CustomMode> createMode(const std::string& name) {
        return services->customModes()->createMode(name, "Rewrite", "star", std::nullopt,
                                                   std::nullopt, {});
    }
    // The feature's list as a load gives it.
    void loadModes() {
        const auto client = CustomModeClient::forManager([this] { return services->customModes(); },
                                                         [this] { return services->customModeQueue(); },
                                                         [] {});
        pages.set([modes = client.fetchModes()](auto& s) { s.customModes = modes; });
    }
    // A sync run off the main thread, as the scheduler starts one, while the main thread turns.
    void sync() {
        online = true;
        std::atomic<bool> done = false;
        auto run = rt::Task::spawn([&] {
            services->customModeSync().processPendingOperations();
            done = true;
        });
        EXPECT_TRUE(pages.executor.runUntil([&] { return done.load(); }));
        run.join();
        online = false;
        pages.settle();
    }
    // The card's badge text, "" when it shows none; its dot's colour in `dot`.
    std::string badgeOf(QWidget& page, const std::string& name, QColor* dot = nullptr) {
        auto* card = child<QWidget>(page, QString::fromStdString(name));
        auto* badge = card ? child<QWidget>(*card, "syncBadge") : nullptr;
        if (!badge) return "(no badge)";
        if (!badge->isVisibleTo(card)) return "";
        if (dot) {
            auto* d = child<QWidget>(*badge, "syncDot");
            *dot = d ? d->grab().toImage().pixelColor(d->width() / 2, d->height() / 2) : QColor();
        }
        return child<QLabel>(*badge, "syncBadgeText")->text().toStdString();
    }

    std::atomic<bool> online = false;
    testing::ModesStore store;
    platform::persistence::ModelContainer container = store.open();
    devserver::TestServer http;
    devserver::ModesServer server{http};
    std::shared_ptr<client::Client> api =
        std::make_shared<client::Client>(*platform::URL::parse(http.baseURL()));
    std::shared_ptr<ModesServices> services = makeServices();
};

TEST_F(ModesSyncBadgeTest, ACardReadsSyncingUntilItsModeIsSyncedAndErrorWhenSendingFails) {
    window().show();
    pages.settle();  // the opening's loads, over the spies, are in
    const auto mail = createMode("Mail");
    loadModes();
    auto& page = open<ModesPage>(Tab::modes);
    QPointer<QWidget> mailCard = child<QWidget>(page, "Mail");
    ASSERT_TRUE(mailCard);
    QColor dot;
    EXPECT_EQ(badgeOf(page, "Mail", &dot), "Syncing");
    EXPECT_EQ(dot.rgb(), toQColor(Theme::System::orange()).rgb());

    sync();
    EXPECT_EQ(badgeOf(page, "Mail"), "");
    // Shown without the card being made again: the feature's list did not change.
    EXPECT_EQ(child<QWidget>(page, "Mail"), mailCard.data());

    // An edit and a new mode made offline wait for the server.
    services->customModes()->updateMode(services->customModes()->fetchMode(mail->id()),
                                        {.instructions = std::string("Write a mail")});
    createMode("Extra");
    loadModes();
    pages.settle();
    EXPECT_EQ(badgeOf(page, "Mail"), "Syncing");
    EXPECT_EQ(badgeOf(page, "Extra"), "Syncing");

    // The server refuses the new mode: its card says so; the edit went through.
    server.failNext("POST", "/api/modes", 403);
    sync();
    EXPECT_EQ(badgeOf(page, "Mail"), "");
    EXPECT_EQ(badgeOf(page, "Extra", &dot), "Error");
    EXPECT_EQ(dot.rgb(), toQColor(Theme::System::red()).rgb());
    for (const auto& [raw, scheme] : {std::pair{"light", core::Appearance::light},
                                      std::pair{"dark", core::Appearance::dark}}) {
        applyAppearance(raw);
        QApplication::processEvents();
        if (const char* dir = std::getenv("VELTO_SCREENSHOTS"))
            window().grab().save(QStringLiteral("%1/mode-sync-badges-%2.png")
                                     .arg(QString::fromLocal8Bit(dir), QString::fromUtf8(raw)));
        EXPECT_EQ(badgeOf(page, "Extra", &dot), "Error") << raw;
        EXPECT_EQ(dot.rgb(), toQColor(Theme::System::red(), scheme).rgb()) << raw;
    }
    AppearanceResolver::setMode(AppearanceResolver::Mode::system);

    // Deleted offline, the card goes with the record and the other keeps its badge.
    services->customModes()->deleteMode(services->customModes()->fetchMode(mail->id()));
    loadModes();
    pages.settle();
    EXPECT_EQ(badgeOf(page, "Mail"), "(no badge)");
    EXPECT_EQ(badgeOf(page, "Extra"), "Error");
}

// --- Language -----------------------------------------------------------------------------

TEST(LanguagePage, SummaryOfTheFlow) {
    EXPECT_EQ(languageSummary("en", true, ""), "Language will be automatically detected");
    EXPECT_EQ(languageSummary("de", false, ""), "Transcribing in German");
    EXPECT_EQ(languageSummary("en", false, "EN"), "Transcribing in English");
    EXPECT_EQ(languageSummary("en", false, "fr"),
              "Transcriptions will be translated from English to French");
    EXPECT_TRUE(isTranslationActive("fr", "en", true));
    EXPECT_FALSE(isTranslationActive("en_US", "en-us", false));
}

class LanguagePageTest : public SettingsWindowFixture {};

TEST_F(LanguagePageTest, ChoosingALanguageTurnsDetectionOffAndAutoDetectKeepsTheLanguage) {
    window().show();
    auto& page = open<LanguagePage>(Tab::language);
    auto* flow = page.flow();
    auto choose = [&](LanguagePickerPopover* popover, const char* row) {
        ASSERT_TRUE(popover->isVisible());
        child<QAbstractButton>(*popover, row)->click();
        EXPECT_FALSE(popover->isVisible());
    };
    flow->sourceDropdown()->click();
    choose(flow->sourcePopover(), "de");
    EXPECT_FALSE(pages.state().settings.autoDetectLanguage);
    EXPECT_EQ(pages.state().settings.selectedLanguage, "de");
    EXPECT_EQ(child<QLabel>(page, "summary")->text(), QStringLiteral("Transcribing in German"));
    EXPECT_EQ(flow->sourceDropdown()->text(), QStringLiteral("German"));
    flow->sourceDropdown()->click();
    choose(flow->sourcePopover(), "auto");
    EXPECT_TRUE(pages.state().settings.autoDetectLanguage);
    EXPECT_EQ(pages.state().settings.selectedLanguage, "de");

    flow->targetDropdown()->click();
    choose(flow->targetPopover(), "fr");
    EXPECT_EQ(pages.state().settings.translateTo, "fr");
    flow->targetDropdown()->click();
    choose(flow->targetPopover(), "none");  // "No translation"
    EXPECT_EQ(pages.state().settings.translateTo, "");
    EXPECT_EQ(flow->targetDropdown()->text(), QStringLiteral("No translation"));
}

TEST(LanguagePicker, TheSearchFiltersNamesAndTheSpecialRows) {
    const std::vector<SupportedLanguages::Language> languages{
        {"en", "English"}, {"fr", "French"}, {"de", "German"}, {"ht", "Haitian Creole"}};
    auto codes = [&](bool autoDetect, bool none, const std::string& search) {
        std::vector<std::string> out;
        for (const auto& e : languagePickerEntries(languages, autoDetect, none, search))
            out.push_back(e.code);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(codes(true, false, ""), (V{"auto", "en", "fr", "de", "ht"}));
    EXPECT_EQ(codes(false, true, "FR"), (V{"fr"}));
    EXPECT_EQ(codes(true, true, "de"), (V{"auto"}));  // codes are not searched: no German
    EXPECT_EQ(codes(true, false, "AUTO"), (V{"auto"}));
    EXPECT_EQ(codes(true, false, "auto detect"), V{});
    EXPECT_EQ(codes(true, true, " "), (V{"", "ht"}));
    EXPECT_EQ(languagePickerEntries({}, false, false, ""), std::vector<LanguagePickerEntry>{});
}

// The two codes against the dropdowns' texts, the arrow and the target's earth.
TEST(LanguageFlow, TheDropdownsArrowAndEarthFollowTheCodes) {
    test::qtApp();
    LanguageFlowPicker flow(SupportedLanguages::all(), false);
    const struct {
        std::string source, target;
        QString sourceText, targetText;
        bool translating;
    } cases[] = {
        {"auto", "", "Auto-detect", "No translation", false},
        {"auto", "de", "Auto-detect", "German", true},
        {"fr", "fr", "French", "French", false},
        {"fr", "de", "French", "German", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        flow.setCodes(c.source, c.target);
        EXPECT_EQ(flow.sourceDropdown()->text(), c.sourceText);
        EXPECT_EQ(flow.targetDropdown()->text(), c.targetText);
        EXPECT_EQ(flow.isTranslationActive(), c.translating);
        EXPECT_EQ(flow.targetDropdown()->icon().has_value(), c.translating);
    }
    // Neither list offers the other's special row; without detection the source has none.
    flow.setCodes("auto", "");
    flow.sourceDropdown()->click();
    EXPECT_EQ(flow.sourcePopover()->findChild<QAbstractButton*>(QStringLiteral("auto")), nullptr);
    EXPECT_EQ(flow.sourcePopover()->findChild<QAbstractButton*>(QStringLiteral("none")), nullptr);
    flow.sourceDropdown()->click();  // a second click closes it
    EXPECT_FALSE(flow.sourcePopover()->isVisible());
    flow.targetDropdown()->click();
    EXPECT_NE(flow.targetPopover()->findChild<QAbstractButton*>(QStringLiteral("none")), nullptr);
    EXPECT_EQ(flow.targetPopover()->findChild<QAbstractButton*>(QStringLiteral("auto")), nullptr);
    // A screen reader hears the current choice as the checked row, and only it.
    for (auto* row : flow.targetPopover()->findChildren<QAbstractButton*>())
        if (row->objectName() == QStringLiteral("none") || row->objectName() == QStringLiteral("de"))
            EXPECT_EQ(QAccessible::queryAccessibleInterface(row)->state().checked,
                      row->objectName() == QStringLiteral("none"))
                << row->objectName().toStdString();
    // Each presentation starts with an empty search.
    flow.targetPopover()->search()->setText("Germ");
    flow.targetPopover()->hide();
    flow.targetDropdown()->click();
    EXPECT_TRUE(flow.targetPopover()->search()->text().isEmpty());
}

// --- Where a failure is shown ---------------------------------------------------------------

class ErrorOriginTest : public SettingsWindowFixture {};

// Every operation that can fail shows its failure on the page that starts it and on no other,
// whichever page's failure was shown before it.
TEST_F(ErrorOriginTest, EachFailingOperationShowsItsErrorOnItsOwnPage) {
    using O = SettingsErrorOrigin;
    auto& spies = *pages.spies;
    spies.signInError = std::make_exception_ptr(rt::GenericError("The browser sign-in failed."));
    spies.added = std::nullopt;
    spies.updateFound = false;
    spies.deleteFound = false;
    spies.imported = 0;
    spies.exported = std::nullopt;
    spies.modeError = CustomModeError::Kind::notFound;
    spies.historyError = "The history store is locked.";
    spies.diarizationError = "Could not connect to the server.";
    const auto id = rt::Uuid::random();
    const struct {
        const char* name;
        F::Action action;
        O page;
    } cases[] = {
        {"add a word", F::addVocabularyEntry{"k8s", std::nullopt}, O::vocabulary},
        {"speaker labeling", F::speakerLabelingToggled{true}, O::behavior},
        {"Google sign-in", F::signInWithGoogle{}, O::account},
        {"create a mode",
         F::createCustomMode{core::CreateModeParams{.name = "Tidy", .prompt = "Tidy it."}},
         O::modes},
        {"update a word", F::updateVocabularyEntry{id, "k9s", std::nullopt, std::nullopt},
         O::vocabulary},
        {"clear the history", F::clearHistory{}, O::behavior},
        {"GitHub sign-in", F::signInWithGitHub{}, O::account},
        {"update a mode", F::updateCustomMode{id, core::UpdateModeParams{.name = "Neat"}},
         O::modes},
        {"delete a word", F::deleteVocabularyEntry{id}, O::vocabulary},
        {"export the history", F::exportHistory{}, O::behavior},
        {"Apple sign-in", F::signInWithApple{}, O::account},
        {"delete a mode", F::deleteCustomMode{id}, O::modes},
        {"import words", F::importVocabulary{"[]"}, O::vocabulary},
        {"export words", F::exportVocabulary{}, O::vocabulary},
    };
    SettingsErrorRouter router(pages.store());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.send(c.action);
        pages.settle();
        const auto error = pages.state().error;
        ASSERT_TRUE(error.has_value());
        for (const auto& [page, name] : {std::pair{O::account, "account"},
                                         {O::vocabulary, "vocabulary"}, {O::modes, "modes"},
                                         {O::models, "models"}, {O::behavior, "behavior"}})
            EXPECT_EQ(router.errorFor(page), page == c.page ? error : std::nullopt) << name;
    }
}

// A word added, then speaker labeling turned on while the model hub cannot be reached: the
// diarizer's failure is said under the switch, not under the word.
TEST_F(ErrorOriginTest, SpeakerLabelingsFailureIsShownOnTheBehaviorPage) {
    velto::testing::TempDir data;
    velto::testing::ScopedEnv dataHome{"XDG_DATA_HOME", data.path().string()};
    sonaro::hubtest::HubEnvironment unreachable{"http://127.0.0.1:" +
                                                std::to_string(velto::nettest::closedPort())};
    LocalOfflineDiarizerLoader loader;
    pages.spies->prepareDiarizer = DiarizationClient::live(loader).prepareModels;
    pages.spies->added = core::VocabularyEntryData{.input = "Kubernetes"};

    auto& vocabulary = open<VocabularyPage>(Tab::vocabulary);
    child<QLineEdit>(vocabulary, "word")->setText("Kubernetes");
    child<QPushButton>(vocabulary, "add")->click();
    pages.settle();
    ASSERT_FALSE(pages.state().error.has_value());

    auto& behavior = open<BehaviorPage>(Tab::behavior);
    child<AccentToggle>(behavior, "Speaker labeling")->click();
    ASSERT_TRUE(pages.executor.runUntil([&] { return pages.state().error.has_value(); },
                                        std::chrono::seconds(20)));
    auto* error = child<QLabel>(behavior, "error");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisibleTo(&behavior));
    EXPECT_EQ(error->text().toStdString(), "Could not connect to the server.");

    window().selectTab(Tab::vocabulary);
    EXPECT_FALSE(child<QLabel>(vocabulary, "error")->isVisibleTo(&vocabulary));
}

// --- A change that only stores a setting ----------------------------------------------------

// Each choice below only stores a setting; the page that made it shows it at once, without
// being left and opened again.
TEST_F(SettingsWindowTest, AChoiceThatOnlyStoresASettingRedrawsItsPage) {
    // Signed in, with the cloud catalogue the model page loads when it appears.
    pages.spies->cloudModels = styledModels();
    pages.set([](auto& s) {
        s.isAuthenticated = true;
        s.settings.selectedModelId = "cloud/nova";
    });
    window().show();
    auto selectedCard = [&](QWidget& page) {
        std::vector<std::string> out;
        for (auto* button : page.findChildren<QAbstractButton*>())
            if (auto* card = dynamic_cast<ModelCard*>(button); card && card->isSelected())
                out.push_back(card->objectName().toStdString());
        return out;
    };
    const struct {
        const char* name;
        Tab tab;
        std::function<void(QWidget&)> choose;
        std::function<std::string(QWidget&)> shown;
        std::string before, after;
    } cases[] = {
        {"language", Tab::language,
         [](QWidget& page) {
             auto* flow = static_cast<LanguagePage&>(page).flow();
             flow->sourceDropdown()->click();
             child<QAbstractButton>(*flow->sourcePopover(), "de")->click();
         },
         [](QWidget& page) { return child<QLabel>(page, "summary")->text().toStdString(); },
         "Language will be automatically detected", "Transcribing in German"},
        {"cloud model", Tab::model,
         [](QWidget& page) { child<ModelCard>(page, "cloud/provider/s1")->click(); },
         [&](QWidget& page) {
             auto cards = selectedCard(page);
             return cards.size() == 1 ? cards[0] : std::to_string(cards.size()) + " cards";
         },
         "cloud/nova", "cloud/provider/s1"},
        {"push to talk", Tab::general,
         [](QWidget& page) { child<QPushButton>(page, "Push to Talk")->click(); },
         [](QWidget& page) { return child<QLabel>(page, "modeCaption")->text().toStdString(); },
         "Click to start/stop recording", "Hold to record, release to stop"},
        {"keep open", Tab::behavior,
         [](QWidget& page) {
             child<AccentToggle>(page, "Keep window open after transcription")->click();
         },
         [](QWidget& page) {
             return child<QWidget>(page, "Auto-dismiss after")->isVisibleTo(&page)
                        ? std::string("dismiss row shown")
                        : std::string("dismiss row hidden");
         },
         "dismiss row shown", "dismiss row hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window().selectTab(c.tab);
        pages.settle();  // what the page loads when it appears
        auto& page = *window().page(c.tab);
        EXPECT_EQ(c.shown(page), c.before);
        c.choose(page);
        EXPECT_EQ(c.shown(page), c.after);
    }
    // And what they chose is stored.
    pages.settle();
    auto stored = [&](const char* key) { return pages.defaults->object(key); };
    EXPECT_EQ(stored("selectedModelID"), rt::PreferenceValue(std::string("cloud/provider/s1")));
    EXPECT_EQ(stored("selectedLanguage"), rt::PreferenceValue(std::string("de")));
    EXPECT_EQ(stored("autoDetectLanguage"), rt::PreferenceValue(false));
    EXPECT_EQ(stored("shortcutModeRaw"), rt::PreferenceValue(std::string("pushToTalk")));
    EXPECT_EQ(stored("keepWindowOpen"), rt::PreferenceValue(true));
}

// --- Screenshots --------------------------------------------------------------------------

// Every page in the light and the dark appearance, after the choices a user makes on them (a
// cloud model, German, push to talk, the window kept open), for a reviewer to look at: run with
// --gtest_also_run_disabled_tests and VELTO_SCREENSHOTS naming a folder.
TEST_F(SettingsWindowTest, DISABLED_Screenshots) {
    const char* folder = std::getenv("VELTO_SCREENSHOTS");
    if (!folder) GTEST_SKIP() << "VELTO_SCREENSHOTS names no folder";
    environment.pendingVocabularyOperations = [] { return std::int64_t{2}; };
    // What the window loads when it appears.
    auto& spies = *pages.spies;
    spies.cloudModels = styledModels();
    spies.devices = {{.id = 1, .name = "mic", .displayName = "Built-in Microphone (Default)"},
                     {.id = 2, .name = "usb", .displayName = "USB Headset"}};
    spies.selectedDevice = 2;
    spies.entries = {{.input = "k8s", .replacement = std::string("Kubernetes")}, {.input = "Velto"}};
    spies.modes = {{.id = rt::Uuid::random(), .name = "Standup", .prompt = "Bullet points."},
                   {.id = rt::Uuid::random(), .name = "Legal", .prompt = "Formal tone."}};
    spies.lastSyncDate = rt::Date::fromTimeIntervalSince1970(1765700000);
    pages.set([](auto& s) {
        s.isAuthenticated = true;
        s.userName = "Ada Lovelace";
        s.userEmail = "ada@example.com";
        s.primaryProvider = "google";
        s.settings.selectedModelId = "cloud/nova";
    });
    pages.defaults->set("selectedMode", rt::PreferenceValue(std::string("email")));
    window().resize(900, 700);
    window().show();
    pages.settle();
    window().selectTab(Tab::model);
    pages.settle();
    child<ModelCard>(*window().page(Tab::model), "cloud/provider/s1")->click();
    window().selectTab(Tab::language);
    auto* flow = static_cast<LanguagePage*>(window().page(Tab::language))->flow();
    flow->sourceDropdown()->click();
    child<QAbstractButton>(*flow->sourcePopover(), "de")->click();
    window().selectTab(Tab::general);
    child<QPushButton>(*window().page(Tab::general), "Push to Talk")->click();
    window().selectTab(Tab::behavior);
    child<AccentToggle>(*window().page(Tab::behavior), "Keep window open after transcription")
        ->click();
    for (const char* mode : {"light", "dark"}) {
        applyAppearance(mode);
        for (auto tab : allSettingsViewTabs()) {
            if (tab == Tab::history) continue;
            window().selectTab(tab);
            pages.settle();
            clock->advance(rt::seconds(1));  // the toggles' knobs come to rest
            for (int i = 0; i < 5; ++i) QApplication::processEvents();
            window().grab().save(QStringLiteral("%1/settings-%2-%3.png")
                                     .arg(folder, QString::fromUtf8(rawValue(tab).data(),
                                                                    int(rawValue(tab).size())),
                                          QString::fromLatin1(mode)));
        }
    }
    applyAppearance("light");
}

}  // namespace
}  // namespace velto

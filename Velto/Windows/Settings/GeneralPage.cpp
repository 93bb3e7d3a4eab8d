/*
 * Builds the General settings page and holds the helpers it shares with the rest of the settings
 * code. The constructor creates the controls and connects them so that a user's choice leaves as
 * an action or a bound setting; render then writes the resulting state back into the same
 * controls, which keeps the state the one source of truth. Appearance is the exception in timing,
 * since a choice also restyles the open windows within the same click. Diagnostics go from storage
 * to JSON and on to a file or the clipboard. The free functions cover fallback texts, file names,
 * the menu button's geometry and the move of old appearance keys.
 */
#include "Velto/Windows/Settings/GeneralPage.h"
#include "Velto/Windows/Settings/SettingsWindow.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "Velto/DesignSystem/AccentToggle.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Models/WindowPosition.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "VeltoCore/Support/CalendarEnvironment.h"
#include "runtime/AtomicFile.h"
#include "runtime/Error.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"

namespace velto {

using Setting = SettingsFeature::Setting;

// Changes what is shown, not what is stored. The result is the raw value of a preset, which is
// also how the position picker's items are keyed, so render finds an item even for an unknown
// stored text.
std::string shownWindowPosition(const std::string& stored) {
    using P = core::WindowPosition;
    return std::string(rt::rawValue(rt::fromRawValue<P>(stored).value_or(P::bottomCenter)));
}

// Anything but "pushToTalk" gets the toggle caption, so an unknown stored mode shows that caption
// while neither segment is checked.
std::string shortcutModeCaption(const std::string& mode) {
    return std::string(core::description(mode == "pushToTalk" ? core::ShortcutMode::pushToTalk
                                                              : core::ShortcutMode::toggle));
}

std::string safeFileName(std::string name) {
    for (auto& c : name)
        if (c == '/' || c == ':') c = '-';
    return name;
}

// The cleaning runs over the finished name, after the locale has formatted the date: "1/5/2026"
// ends up as "velto-diagnostics-1-5-2026.json" and cannot be taken for a path with folders.
std::string diagnosticsFileName(rt::Date date) {
    return safeFileName("velto-diagnostics-" +
                        core::abbreviatedDateString(date, core::currentCalendarEnvironment()) +
                        ".json");
}

// With a content box 200 wide and a text 100 wide, the label takes 14 + 4 + 100 + 4 + 10 = 132, so
// it starts at 100 - 66 = 34: icon 34 to 48, text 52 to 152, chevron 156 to 166. A text too wide
// for the box is not cut; the label then runs past both sides equally.
MenuLabelLayout menuLabelLayout(const QRectF& content, const QFont& font, const QString& text) {
    constexpr double icon = 14, chevron = 10, spacing = 4;
    const double textWidth = QFontMetricsF(font).horizontalAdvance(text);
    double x = content.center().x() - (icon + spacing + textWidth + spacing + chevron) / 2;
    const double cy = content.center().y();
    MenuLabelLayout l;
    l.icon = QRectF(x, cy - icon / 2, icon, icon);
    x += icon + spacing;
    l.text = QRectF(x, content.top(), textWidth, content.height());
    x += textWidth + spacing;
    l.chevron = QRectF(x, cy - chevron / 2, chevron, chevron);
    return l;
}

namespace {
// Taken off each side by contentRect and added twice by sizeHint. The two must agree, or a button
// at its hinted size would no longer fit its label.
constexpr int menuLabelPadding = 8;
}  // namespace

// With InstantPopup a press anywhere on the button opens the menu, so the button has no action of
// its own to connect.
MenuLabelButton::MenuLabelButton(const QString& text, QWidget* parent) : QToolButton(parent) {
    setText(text);
    setPopupMode(QToolButton::InstantPopup);
}

QSize MenuLabelButton::sizeHint() const {
    // An empty box will do here: the position cancels out, and only the distance from the icon's
    // left to the chevron's right is used. A text 100 wide gives 132, plus 16 of padding makes
    // 148.
    const auto l = menuLabelLayout(QRectF(), font(), text());
    const double width = l.chevron.right() - l.icon.left();
    // Rounded up, since a fraction dropped here would leave the content box narrower than the
    // label.
    return {static_cast<int>(std::ceil(width)) + 2 * menuLabelPadding,
            QToolButton::sizeHint().height()};
}

QRectF MenuLabelButton::contentRect() const {
    return QRectF(rect()).adjusted(menuLabelPadding, 0, -menuLabelPadding, 0);
}

void MenuLabelButton::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // The frame only: the label and its chevron are drawn below.
    option.text.clear();
    option.icon = QIcon();
    // initStyleOption sets HasMenu once a menu is attached, and the style would then draw its own
    // arrow beside the chevron painted below.
    option.features &= ~(QStyleOptionToolButton::HasMenu | QStyleOptionToolButton::MenuButtonPopup);
    p.drawComplexControl(QStyle::CC_ToolButton, option);
    p.setRenderHint(QPainter::Antialiasing);
    // The same layout sizeHint measures with, so at the hinted width of 148 the content box is 132
    // wide and the icon starts exactly at the padding, at 8.
    const auto l = menuLabelLayout(contentRect(), font(), text());
    paintNucleoIcon(p, core::NucleoIcon::download, toQColor(Theme::System::label()), l.icon, 14);
    p.setFont(font());
    // Text drawn by hand does not grey out by itself, so the colour group follows the enabled
    // state here.
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                             QPalette::ButtonText));
    // drawText clips to its rectangle; one more unit of width keeps rounding from shaving the last
    // glyph.
    p.drawText(l.text.adjusted(0, 0, 1, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    paintNucleoIcon(p, core::NucleoIcon::chevronDown, toQColor(Theme::System::secondaryLabel()),
                    l.chevron, 10);
}

// The mode is set before the loop, so the palette and token colours the windows fetch come after
// the change. Settings windows also get a new palette and refreshed token colours; other windows
// are just repainted.
void applyAppearance(const std::string& raw) {
    AppearanceResolver::setMode(AppearanceResolver::modeFromRaw(raw));
    for (auto* window : QApplication::topLevelWidgets()) {
        if (auto* settings = dynamic_cast<SettingsWindow*>(window)) {
            settings->setPalette(settingsPalette());
            refreshTokenColors(settings);
        }
        window->update();
        // findChildren descends through the whole tree, and update() queues a paint rather than
        // painting at once, so repeated requests are merged.
        for (auto* child : window->findChildren<QWidget*>()) child->update();
    }
}

void migrateAppearance(rt::PreferenceStore& defaults) {
    static constexpr std::string_view oldKeys[] = {"velto_settings_appearance_mode",
                                                   "appearanceMode"};
    // Run as the shell starts: a file that cannot take the move (a full disk) keeps the old keys
    // for the next launch, and this one goes on.
    try {
        // Removing an old key and setting the new one belong to one transaction, so that a failed
        // write does not lose the choice between the two.
        defaults.transaction([](rt::PreferenceStore& d) {
            // The order is the precedence: with "dark" under the first key and "light" under the
            // second, "dark" is moved, and the second key is removed but skipped because the
            // setting now exists.
            for (const auto key : oldKeys) {
                // Read before the removal, which would otherwise take the value with it.
                const auto old = d.string(key);
                d.remove(key);
                if (!old || d.contains(appearanceKey)) continue;
                // An unknown value is dropped without filling the setting, so the next old key
                // still gets its turn: "blue" followed by "light" gives "light".
                if (*old == "light" || *old == "dark" || *old == "system")
                    d.set(appearanceKey, rt::PreferenceValue(*old));
            }
        });
    } catch (const std::exception& e) {
        static rt::Logger logger("app.velto.Velto", "Settings");
        logger.error("Could not move the appearance setting to its key: " + rt::describe(e));
    }
}

namespace {

// Returned without a parent; the layout the caller adds it to gives it one. The title doubles as
// the object name, so rewording a button also changes the name it can be found by.
QPushButton* smallAction(const QString& title) {
    auto* button = new QPushButton(title);
    button->setObjectName(title);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

// The home page looks up its badge with this same name, so the recorder and the badge refer to one
// shortcut.
ShortcutName primaryShortcut() {
    return ShortcutName{KeyboardShortcuts::toggleRecording().rawValue,
                        Shortcut{Qt::Key_Space, Qt::ControlModifier | Qt::AltModifier}};
}

// Has no default combination, so it starts out unset.
ShortcutName secondaryShortcut() {
    return ShortcutName{KeyboardShortcuts::secondaryToggle().rawValue, std::nullopt};
}

GeneralPage::GeneralPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                         QWidget* parent)
    : SettingsPage(router, environment, parent) {
    auto& audio = section(QStringLiteral("Audio Input"));
    device_ = picker(audio, QStringLiteral("Input Device"));
    // activated fires for a user's choice and not when code changes the index, so render can
    // refill and select without sending an action back. The other pickers here rely on this too.
    connect(device_, &QComboBox::activated, this, [this](int index) {
        send(SettingsFeature::selectAudioDevice{device_->itemData(index).toUInt()});
    });
    noDevices_ = caption(QStringLiteral("No input devices found"));
    audio.addWidget(noDevices_);
    auto* refresh = smallAction(QStringLiteral("Refresh Devices"));
    connect(refresh, &QPushButton::clicked, this,
            [this] { send(SettingsFeature::refreshAudioDevices{}); });
    audio.addWidget(refresh, 0, Qt::AlignLeft);

    auto& keys = section(QStringLiteral("Recording Shortcuts"));
    // Kept as a member because render and resetShortcuts reach the recorders by searching its
    // children. Recorders placed outside it would be neither repainted nor reset.
    shortcuts_ = new QWidget;
    auto* recorders = new QVBoxLayout(shortcuts_);
    recorders->setContentsMargins(0, 0, 0, 0);
    const ShortcutName primary = primaryShortcut();
    const ShortcutName secondary = secondaryShortcut();
    // Primary is added before secondary, and resetShortcuts walks the children in that order.
    recorders->addWidget(new LabeledShortcutRecorder(
        QStringLiteral("Primary"), primary, environment.shortcuts,
        QStringLiteral("Click to record"),
        QStringLiteral("Keyboard combo, mouse button, or Fn/Globe key"), true, true));
    recorders->addWidget(new LabeledShortcutRecorder(
        QStringLiteral("Secondary"), secondary, environment.shortcuts,
        QStringLiteral("Click to record"),
        QString::fromUtf8("Optional \u2014 additional shortcut"), true, true));
    keys.addWidget(shortcuts_);
    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(new QLabel(QStringLiteral("Mode")));
    modeRow->addStretch();
    mode_ = new QButtonGroup(this);
    for (const auto& [label, raw] : {std::pair{"Toggle", "toggle"},
                                     std::pair{"Push to Talk", "pushToTalk"}}) {
        auto* segment = new QPushButton(QString::fromUtf8(label));
        segment->setObjectName(QString::fromUtf8(label));
        segment->setCheckable(true);
        // The stored value travels with the segment, apart from its label: the click handler sends
        // it and render compares against it.
        segment->setProperty("raw", QString::fromUtf8(raw));
        mode_->addButton(segment);
        modeRow->addWidget(segment);
    }
    // buttonClicked comes from clicks, not from setChecked, so render can check segments without
    // binding the mode again.
    connect(mode_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* segment) {
        bind(Setting::shortcutModeRaw, segment->property("raw").toString().toStdString());
    });
    keys.addLayout(modeRow);
    modeCaption_ = caption(QString());
    modeCaption_->setObjectName(QStringLiteral("modeCaption"));
    keys.addWidget(modeCaption_);
    auto* reset = smallAction(QStringLiteral("Reset to Default"));
    connect(reset, &QPushButton::clicked, this, [this] { resetShortcuts(); });
    keys.addWidget(reset, 0, Qt::AlignLeft);

    auto& look = section(QStringLiteral("Appearance"));
    appearance_ = picker(look, QStringLiteral("Appearance"));
    for (const auto& [label, raw] :
         {std::pair{"System", "system"}, std::pair{"Light", "light"}, std::pair{"Dark", "dark"}})
        appearance_->addItem(QString::fromUtf8(label), QString::fromUtf8(raw));
    connect(appearance_, &QComboBox::activated, this, [this](int index) {
        const auto raw = appearance_->itemData(index).toString().toStdString();
        bind(Setting::appearance, raw);
        applyAppearance(raw);
    });

    auto& floating = section(QStringLiteral("Floating Window"));
    position_ = picker(floating, QStringLiteral("Window Position"));
    // The items come from the enum, so a new preset appears without a change here. The raw value
    // is both label and stored data: renaming one changes what users see and makes positions
    // stored under the old text fall back to the default.
    for (const auto p : rt::allCases<core::WindowPosition>()) {
        const auto raw = QString::fromUtf8(rt::rawValue(p));
        position_->addItem(raw, raw);
    }
    connect(position_, &QComboBox::activated, this, [this](int index) {
        bind(Setting::windowPosition, position_->itemData(index).toString().toStdString());
    });
    auto* resetPosition = smallAction(QStringLiteral("Reset Window Position"));
    connect(resetPosition, &QPushButton::clicked, this,
            [this] { send(SettingsFeature::resetWindowPosition{}); });
    floating.addWidget(resetPosition, 0, Qt::AlignLeft);

    auto& startup = section(QStringLiteral("Startup"));
    launchAtLogin_ = toggle(startup, QStringLiteral("Launch Velto at login"), Setting::launchAtLogin);
    launchAtLoginError_ = errorLabel();
    startup.addWidget(launchAtLoginError_);

    auto& diagnostics = section(QStringLiteral("Diagnostics"));
    diagnostics_ = toggle(diagnostics, QStringLiteral("Capture diagnostics during transcription"),
                          Setting::diagnosticsEnabled);
    diagnostics.addWidget(
        caption(QStringLiteral("Records timing and performance data for debugging streaming sessions")));
    auto* buttons = new QHBoxLayout;
    auto* exportButton = new MenuLabelButton(QStringLiteral("Export Last Session"));
    exportButton->setObjectName(QStringLiteral("Export Last Session"));
    // setMenu does not take ownership, so the button is made the menu's parent and the menu goes
    // when it does.
    auto* menu = new QMenu(exportButton);
    connect(menu->addAction(QStringLiteral("Export to File")), &QAction::triggered, this,
            [this] { exportDiagnostics(); });
    connect(menu->addAction(QStringLiteral("Copy to Clipboard")), &QAction::triggered, this,
            [this] { copyDiagnostics(); });
    exportButton->setMenu(menu);
    buttons->addWidget(exportButton);
    auto* clear = new QPushButton(QStringLiteral("Clear"));
    clear->setObjectName(QStringLiteral("Clear"));
    connect(clear, &QPushButton::clicked, this,
            [this] { send(SettingsFeature::clearDiagnostics{}); });
    buttons->addWidget(clear);
    buttons->addStretch();
    diagnostics.addLayout(buttons);
    diagnostics.addWidget(caption(QStringLiteral("Diagnostics are stored locally and never synced.")));
}

// Can run any number of times; it overwrites what the controls show with the state, including a
// choice the state did not take.
void GeneralPage::render(const SettingsFeature::State& s) {
    // The device list is rebuilt on each render, and clearing it loses the selection, so the
    // selection has to follow the refill.
    device_->clear();
    for (const auto& device : s.audioDevices)
        device_->addItem(QString::fromStdString(device.displayName), QVariant::fromValue(device.id));
    selectData(device_, QVariant::fromValue(s.selectedAudioDeviceId.value_or(0)));
    noDevices_->setVisible(s.audioDevices.empty());

    // A stored mode that is neither segment's selects none; it stays until the user picks one.
    const auto& mode = s.settings.shortcutModeRaw;
    // An exclusive group refuses to uncheck its checked button through setChecked(false), so an
    // unknown mode would leave the former segment lit. Exclusivity is lifted for the loop and put
    // back for the user's clicks.
    mode_->setExclusive(false);
    for (auto* segment : mode_->buttons())
        segment->setChecked(segment->property("raw").toString().toStdString() == mode);
    mode_->setExclusive(true);
    modeCaption_->setText(QString::fromStdString(shortcutModeCaption(mode)));

    selectData(appearance_, QString::fromStdString(s.settings.appearance));
    selectData(position_, QString::fromStdString(shownWindowPosition(s.settings.windowPosition)));
    setToggle(launchAtLogin_, s.settings.launchAtLogin);
    // Passing nullopt when there is no failure lets an earlier message go once the state no longer
    // holds one.
    showError(launchAtLoginError_, s.launchAtLoginFailure
                                       ? std::optional(s.launchAtLoginFailure->message)
                                       : std::nullopt);
    setToggle(diagnostics_, s.settings.diagnosticsEnabled);
    // The recorders were given the shortcuts service, not this state, so there is no value to hand
    // them here, just a request to repaint.
    for (auto* field : shortcuts_->findChildren<QWidget*>()) field->update();
}

void GeneralPage::resetShortcuts() {
    // Through the rows, primary first: a default another application holds stays refused under
    // its row, as a recorded combination is, where the old one stayed without a word.
    for (auto* field : shortcuts_->findChildren<QWidget*>())
        if (auto* recorder = dynamic_cast<ShortcutRecorderView*>(field)) recorder->resetToDefault();
    // The mode is a setting, not part of a recorder, so it is reset separately; the segments
    // follow when render runs with the new state.
    send(SettingsFeature::binding{Setting::shortcutModeRaw, std::string("toggle")});
}

// A missing report and one that cannot be turned into JSON end in the same alert. Callers
// therefore just stop on an empty result, without a message of their own.
std::optional<std::string> GeneralPage::lastDiagnostics() const {
    const auto report = StreamingDiagnostics::loadLast(rt::defaultAppStorage());
    auto data = report ? StreamingDiagnostics::prettyJSONData(*report) : std::nullopt;
    if (!data)
        environment().alert("No diagnostics available",
                            "Record a session with streaming enabled to generate diagnostics.");
    return data;
}

void GeneralPage::exportDiagnostics() {
    // Loaded before the dialog opens, so nobody picks a file for a report that does not exist.
    // Cancelling the dialog afterwards ends the export without an alert.
    const auto data = lastDiagnostics();
    if (!data) return;
    const auto path = environment().chooseSaveFile(diagnosticsFileName(rt::Date::systemNow()),
                                                   "JSON (*.json)");
    if (!path) return;
    // Whole or not at all: a full disk must neither pass in silence nor cost the file the
    // export was to replace.
    if (const auto ec = rt::writeFileAtomically(*path, *data))
        environment().alert("Export failed", "Could not write " + *path + ": " + ec.message());
}

void GeneralPage::copyDiagnostics() {
    if (const auto data = lastDiagnostics()) environment().copyText(*data);
}

}  // namespace velto

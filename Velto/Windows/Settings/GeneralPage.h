#pragma once

#include <string>

#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/Windows/Settings/SettingsPage.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Date.h"
#include "runtime/PreferenceStore.h"

#include <QRectF>
#include <QToolButton>

class QButtonGroup;
class QFont;

namespace velto {

// The stored position, "Bottom Center" when it is none of the presets.
std::string shownWindowPosition(const std::string& stored);
// "Hold to record, release to stop" for "pushToTalk", else "Click to start/stop recording".
std::string shortcutModeCaption(const std::string& mode);
// A proposed file name with every "/" and ":" (which a date format may hold) made "-".
std::string safeFileName(std::string name);
// "velto-diagnostics-Jan 5, 2026.json" for the date in the user's locale and time zone.
std::string diagnosticsFileName(rt::Date date);

// Where a menu button's label goes inside its content box: the download icon, the text and the
// chevron side by side at the design system's spacing of 4, centred together.
struct MenuLabelLayout {
    QRectF icon, text, chevron;
};
MenuLabelLayout menuLabelLayout(const QRectF& content, const QFont& font, const QString& text);

// A tool button opening its menu whose label is laid out as above; the style's own menu arrow,
// drawn over the text's end, is left out.
class MenuLabelButton final : public QToolButton {
public:
    explicit MenuLabelButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The label's box: the button less its side padding.
    QRectF contentRect() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

// The recorders' names of the two recording shortcuts, with their defaults.
ShortcutName primaryShortcut();
ShortcutName secondaryShortcut();

// The key of the appearance setting: "light", "dark" or "system".
inline constexpr std::string_view appearanceKey = core::SettingsKey::appearance.name;
// Applies an appearance at once: the resolver's mode, and every window repainted.
void applyAppearance(const std::string& raw);
// Moves an appearance chosen through the shared settings under the keys earlier versions kept it
// ("velto_settings_appearance_mode", then "appearanceMode") to the appearance setting when that
// holds none; the old keys go either way.
void migrateAppearance(rt::PreferenceStore& defaults);

// Shortcuts, input device, appearance, the floating window, login and diagnostics.
class GeneralPage final : public SettingsPage {
public:
    GeneralPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                QWidget* parent = nullptr);
    void render(const SettingsFeature::State& state) override;

private:
    // The last report as pretty JSON; absent (and said so) when there is none.
    std::optional<std::string> lastDiagnostics() const;
    void exportDiagnostics();
    void copyDiagnostics();
    void resetShortcuts();

    QComboBox* device_ = nullptr;
    QLabel* noDevices_ = nullptr;
    QButtonGroup* mode_ = nullptr;
    QLabel* modeCaption_ = nullptr;
    QComboBox* appearance_ = nullptr;
    QComboBox* position_ = nullptr;
    AccentToggle* launchAtLogin_ = nullptr;
    QLabel* launchAtLoginError_ = nullptr;
    AccentToggle* diagnostics_ = nullptr;
    QWidget* shortcuts_ = nullptr;
};

}  // namespace velto

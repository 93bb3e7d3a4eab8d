/*
 * Decides whether the application draws light or dark and turns colour tokens into Qt colours for
 * that choice. A QColor, palette or style sheet is fixed once made, so widgets remember their
 * token or style sheet maker, and refreshTokenColors applies these again. followAppearance ties
 * this together: it compares the current appearance with the one a window was last drawn in and
 * restyles only on a change. The chosen mode is one atomic value shared by the whole process.
 */
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/TokenColors.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <atomic>

namespace velto {

namespace {
std::atomic<AppearanceResolver::Mode> gMode{AppearanceResolver::Mode::system};

constexpr const char* tokenProperty = "veltoTextToken";

// Works on a copy of the widget's palette, so its other roles stay as they were. The colour is
// resolved now and does not follow a later change by itself.
void applyToken(QWidget* widget, const core::DynamicColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, toQColor(color));
    widget->setPalette(palette);
}

// Sets the list's palette as its window shows, after the combo box set the window's own.
class DropDownPalette final : public QObject {
public:
    explicit DropDownPalette(QComboBox& box) : QObject(&box), box_(box) {}

protected:
    // Runs at each showing, so the list takes the palette the box has at that moment. Returning
    // false lets the show event go on to the window.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        // Every role set: a list drawn as a menu takes the roles its palette leaves unset (all
        // of an inherited one) from the application's menu palette.
        QPalette palette = box_.palette();
        for (int group = 0; group < QPalette::NColorGroups; ++group)
            for (int role = 0; role < QPalette::NColorRoles; ++role)
                if (role != QPalette::NoRole) {
                    const auto g = static_cast<QPalette::ColorGroup>(group);
                    const auto r = static_cast<QPalette::ColorRole>(role);
                    palette.setBrush(g, r, palette.brush(g, r));
                }
        // The cast holds because the filter is installed on a widget only, the list's window. The
        // view gets the palette too, as one set on it directly would otherwise win over its
        // window's.
        static_cast<QWidget*>(watched)->setPalette(palette);
        box_.view()->setPalette(palette);
        return false;
    }

private:
    QComboBox& box_;
};

// The maker of a widget's style sheet in tokens, a child of the widget.
constexpr const char* tokenStyleSheetName = "veltoTokenStyleSheet";
class TokenStyleSheet final : public QObject {
public:
    // Being a child of the widget, the maker is deleted with it, so the reference cannot outlive
    // its target. The function runs at each apply and should resolve its colours inside, not
    // capture finished ones.
    TokenStyleSheet(QWidget& widget, std::function<QString()> make)
        : QObject(&widget), widget_(widget), make_(std::move(make)) {
        setObjectName(tokenStyleSheetName);
    }
    void apply() { widget_.setStyleSheet(make_()); }

private:
    QWidget& widget_;
    std::function<QString()> make_;
};

}  // namespace

// The filter belongs to the box and goes with it. Call this once per box, since each call installs
// another filter.
void themeDropDownList(QComboBox& box) {
    box.view()->window()->installEventFilter(new DropDownPalette(box));
}

void setTokenTextColor(QWidget* widget, const core::DynamicColor& color) {
    // Only the token's address is stored, and refreshTokenColors reads through it later. The
    // colour must therefore outlive the widget; a temporary would not do.
    widget->setProperty(tokenProperty, QVariant::fromValue(reinterpret_cast<quintptr>(&color)));
    applyToken(widget, color);
}

void setTokenStyleSheet(QWidget* widget, std::function<QString()> make) {
    // Removes the maker of an earlier call, so a refresh cannot bring back the old style sheet.
    // The cast gives null for no match, and deleting null does nothing.
    delete dynamic_cast<TokenStyleSheet*>(
        widget->findChild<QObject*>(tokenStyleSheetName, Qt::FindDirectChildrenOnly));
    (new TokenStyleSheet(*widget, std::move(make)))->apply();
}

void refreshTokenColors(QWidget* root) {
    auto refresh = [](QWidget* w) {
        const auto token = w->property(tokenProperty);
        if (token.isValid())
            applyToken(w, *reinterpret_cast<const core::DynamicColor*>(token.value<quintptr>()));
    };
    // findChildren does not return the root itself, so it is refreshed separately. Style sheet
    // makers are child objects, so the search below finds the root's own as well.
    refresh(root);
    for (auto* child : root->findChildren<QWidget*>()) refresh(child);
    for (auto* sheet : root->findChildren<QObject*>(tokenStyleSheetName))
        if (auto* tokens = dynamic_cast<TokenStyleSheet*>(sheet)) tokens->apply();
}

void followAppearance(QWidget& window, std::optional<core::Appearance>& drawnIn,
                      const std::function<void()>& restyle) {
    const auto appearance = AppearanceResolver::current();
    // An empty drawnIn equals no appearance, so the first call always styles the window. The new
    // value is stored before restyling, so a nested call made meanwhile returns here.
    if (appearance == drawnIn) return;
    drawnIn = appearance;
    if (restyle) restyle();
    refreshTokenColors(&window);
}

void AppearanceResolver::setMode(Mode mode) {
    gMode = mode;
}

AppearanceResolver::Mode AppearanceResolver::mode() {
    return gMode;
}

core::Appearance AppearanceResolver::current() {
    switch (gMode.load()) {
        case Mode::light:
            return core::Appearance::light;
        case Mode::dark:
            return core::Appearance::dark;
        case Mode::system:
            break;
    }
    // Qt 6.4 has no colour-scheme query: a window colour darker than its text means dark.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return core::Appearance::light;
    }
    const QPalette p = QGuiApplication::palette();
    // Equal lightness counts as light.
    return p.color(QPalette::Window).lightness() < p.color(QPalette::WindowText).lightness()
               ? core::Appearance::dark
               : core::Appearance::light;
}

AppearanceResolver::Mode AppearanceResolver::modeFromRaw(std::string_view raw) {
    if (raw == "light") return Mode::light;
    if (raw == "dark") return Mode::dark;
    return Mode::system;
}

QColor toQColor(const core::Rgba& c) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}

QColor toQColor(const core::DynamicColor& c) {
    return toQColor(c.resolve(AppearanceResolver::current()));
}

QColor toQColor(const core::DynamicColor& c, core::Appearance a) {
    return toQColor(c.resolve(a));
}

}  // namespace velto

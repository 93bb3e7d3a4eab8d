#include "Velto/DesignSystem/Appearance.h"

#include <QGuiApplication>
#include <QPalette>
#include <atomic>

namespace velto {

namespace {
std::atomic<AppearanceResolver::Mode> gMode{AppearanceResolver::Mode::system};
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

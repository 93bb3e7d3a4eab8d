#pragma once

#include <QApplication>

namespace velto::test {

// One application object for the widget tests (offscreen platform under scripts/test-env).
inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "velto-design-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace velto::test

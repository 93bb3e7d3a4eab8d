// velto_e2e_text_window FILE: a window with one focused text field, the target of the dictation
// in the end-to-end test. Prints "ready" once the field has the keyboard focus and writes the
// field's text to FILE (replaced whole) on every change. Ends when standard input closes.
#include <unistd.h>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

namespace {

void writeText(const QString& path, const QString& text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(text.toUtf8());
    file.commit();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 2) {
        std::fputs("usage: velto_e2e_text_window FILE\n", stderr);
        return 2;
    }
    const QString path = arguments.at(1);
    writeText(path, QString());

    QLineEdit field;
    field.setWindowTitle(QStringLiteral("Velto dictation target"));
    field.resize(640, 48);
    field.move(200, 200);
    QObject::connect(&field, &QLineEdit::textChanged,
                     [&](const QString& text) { writeText(path, text); });
    field.show();
    field.activateWindow();
    field.setFocus();

    // Without a window manager the focus is given once the window is mapped; ask until it holds.
    bool announced = false;
    QTimer focus;
    QObject::connect(&focus, &QTimer::timeout, [&] {
        if (field.isActiveWindow() && field.hasFocus()) {
            if (!announced) {
                announced = true;
                std::puts("ready");
                std::fflush(stdout);
            }
            return;
        }
        field.activateWindow();
        field.setFocus();
    });
    focus.start(50);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) QApplication::quit();
    });
    return QApplication::exec();
}

// Writes a contact sheet of every icon and of each control in its states as a PNG.
#include <QApplication>
#include <QTextStream>

#include "Velto/DesignSystem/DesignSheet.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString out =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("velto-design-sheet.png");
    // "--icons" writes the icons alone, large.
    const bool iconsOnly = argc > 2 && QString::fromLocal8Bit(argv[2]) == QStringLiteral("--icons");
    const QImage sheet = iconsOnly ? velto::renderIconSheet() : velto::renderDesignSheet();
    if (!sheet.save(out)) {
        QTextStream(stderr) << "velto-design-sheet: could not write " << out << "\n";
        return 1;
    }
    QTextStream(stdout) << out << "\n";
    return 0;
}

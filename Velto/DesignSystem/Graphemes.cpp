/*
 * Walks Qt's boundary finder from the start of a string and cuts it at the last boundary reached.
 */
#include "Velto/DesignSystem/Graphemes.h"

#include <QTextBoundaryFinder>

namespace velto {

QString firstGraphemes(const QString& s, int count) {
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
    // Stays 0 for a count of zero or less, which gives an empty string.
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = f.toNextBoundary();
        if (next < 0) break;
        end = next;
    }
    return s.left(end);
}

}  // namespace velto

#pragma once

#include <QDialog>
#include <QString>
#include <string_view>

namespace velto::history_view {

// A UTF-8 text as Qt's.
inline QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A sheet of the window: modal to it, named for the tests, deleted once closed.
inline void makeModalSheet(QDialog& sheet, const char* name) {
    sheet.setObjectName(name);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.setAttribute(Qt::WA_DeleteOnClose);
}

}  // namespace velto::history_view

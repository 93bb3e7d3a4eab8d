#include "Velto/Windows/History/HistoryExport.h"

#include <QDateTime>
#include <QLocale>

#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Support/CalendarEnvironment.h"
#include "runtime/AtomicFile.h"

namespace velto::history_view {

namespace fs = std::filesystem;

std::optional<std::string> writeTextAtomically(const fs::path& path, const std::string& text) {
    if (auto ec = rt::writeFileAtomically(path, text))
        return "Could not write " + path.string() + ": " + ec.message();
    return std::nullopt;
}

namespace {
QDateTime local(rt::Date date) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.timeIntervalSince1970() * 1000.0));
}
}  // namespace

std::string abbreviatedDate(rt::Date date) {
    return core::abbreviatedDateString(date, core::currentCalendarEnvironment());
}

std::string abbreviatedDateTime(rt::Date date) {
    return core::abbreviatedDateTimeString(date, core::currentCalendarEnvironment());
}

std::string numericDateTime(rt::Date date) {
    const auto dt = local(date);
    QLocale locale;
    return (locale.toString(dt.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
            locale.toString(dt.time(), QLocale::ShortFormat))
        .toStdString();
}

}  // namespace velto::history_view

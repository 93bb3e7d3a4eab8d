/*
 * Gives the history view its text file writing and its date formats, as thin wrappers over the
 * runtime's atomic write and the core's formatters.
 */
#include "Velto/Windows/History/HistoryExport.h"

#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Support/CalendarEnvironment.h"
#include "runtime/AtomicFile.h"

namespace velto::history_view {

namespace fs = std::filesystem;

std::optional<std::string> writeTextAtomically(const fs::path& path, const std::string& text) {
    // An error code that tests true is a failure, which becomes a message naming the path and the
    // system's reason.
    if (auto ec = rt::writeFileAtomically(path, text))
        return "Could not write " + path.string() + ": " + ec.message();
    return std::nullopt;
}

std::string abbreviatedDate(rt::Date date) {
    return core::abbreviatedDateString(date, core::currentCalendarEnvironment());
}

std::string abbreviatedDateTime(rt::Date date) {
    return core::abbreviatedDateTimeString(date, core::currentCalendarEnvironment());
}

std::string numericDateTime(rt::Date date) {
    return core::numericDateTimeString(date, core::currentCalendarEnvironment());
}

}  // namespace velto::history_view

#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "Velto/Windows/History/HistoryViewModel.h"
#include "VeltoCore/DesignSystem/DesignColor.h"

namespace velto::history_view {

// The entry's streaming diagnostics report, decoded afresh from its stored data; none without
// data or when the data does not read as a report.
std::optional<StreamingDiagnostics> diagnosticsOf(const Item& item);
// The report as pretty JSON for the file and the clipboard; none as above or when it does not
// encode.
std::optional<std::string> diagnosticsJson(const Item& item);

// One label-and-value line of the sheet; highlighted values are drawn in orange.
struct DiagnosticsLine {
    std::string label;
    std::string value;
    bool highlight = false;
    friend bool operator==(const DiagnosticsLine&, const DiagnosticsLine&) = default;
};

struct DiagnosticsEventLine {
    std::string time;  // "1.23s"
    std::string name;
    std::optional<std::string> detail;
    friend bool operator==(const DiagnosticsEventLine&, const DiagnosticsEventLine&) = default;
};

// What the diagnostics sheet shows of a report: the session settings, the counters (failures
// and drops only when there were any), and the first events of the log.
struct DiagnosticsSheetModel {
    std::vector<DiagnosticsLine> session;
    std::vector<DiagnosticsLine> performance;
    std::string eventsTitle;  // "Events (23)": the whole log's count
    std::vector<DiagnosticsEventLine> events;
    std::optional<std::string> moreEvents;  // "... and 3 more events"
    friend bool operator==(const DiagnosticsSheetModel&, const DiagnosticsSheetModel&) = default;
};
inline constexpr std::size_t diagnosticsEventLimit = 20;
DiagnosticsSheetModel diagnosticsSheetModel(const StreamingDiagnostics& report);
// Milliseconds as seconds with two decimals: "61.23s".
std::string diagnosticsEventTime(std::int64_t tMs);

// The session diagnostics sheet of one entry: header with its close icon, the report (or "No
// diagnostics available") and the Export menu beside "Close". It keeps no state and reaches
// no store: export and copy are the caller's.
class DiagnosticsSheet : public QDialog {
public:
    struct Actions {
        std::function<void()> exportToFile;
        std::function<void()> copyToClipboard;
    };
    DiagnosticsSheet(const Item& item, Actions actions, QWidget* parent = nullptr);
    // The content follows the entry while the sheet is open: rebuilt when its stored report
    // changed.
    void setItem(const Item& item);

    static constexpr int sheetWidth = 500;
    static constexpr int sheetHeight = 450;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QWidget* buildReport(const StreamingDiagnostics& report);
    QWidget* buildFooter();

    Actions actions_;
    std::optional<core::Appearance> drawnIn_;
    QWidget* body_ = nullptr;  // the report or the message
    std::optional<std::string> shownData_;
};

}  // namespace velto::history_view

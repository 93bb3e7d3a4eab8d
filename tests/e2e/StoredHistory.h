#pragma once

// The history items in the application's store, read beside the running application.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::e2e {

struct HistoryRow {
    std::string text;
    std::optional<std::string> audioFilePath;
    std::string diarizationStatus;
    // The speaker-labelled utterances as stored (JSON).
    std::optional<std::string> diarizedUtterances;
};

// Read-only: the application keeps writing.
std::vector<HistoryRow> historyRows(const std::filesystem::path& store);
std::string describe(const std::vector<HistoryRow>& rows);

}  // namespace velto::e2e

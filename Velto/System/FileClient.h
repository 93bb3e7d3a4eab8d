#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Files the user saves through a save panel, and plain file reads, deletions and tests
// (`fileClient`). Failures of writes, reads and deletions are thrown as rt::GenericError with
// the system's text.
struct FileClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "fileClient";

    using Path = std::filesystem::path;
    using ContentTypes = std::vector<std::string>;

    std::function<std::optional<Path>(const std::string& data, const std::string& name,
                                      const ContentTypes& types)>
        saveFile;
    std::function<std::optional<Path>(const std::string& text, const std::string& name,
                                      const ContentTypes& types)>
        saveText;
    std::function<std::string(const Path&)> readFile;
    std::function<void(const Path&)> deleteFile;
    std::function<bool(const Path&)> fileExists;

    // The save panel: the chosen path, or nothing when the user cancelled. The application
    // installs its own; until then every save is cancelled.
    using SavePanel =
        std::function<std::optional<Path>(const std::string& name, const ContentTypes& types)>;
    static void setSavePanel(SavePanel panel);

    // Over a given panel (the live value uses the installed one).
    static FileClient withPanel(SavePanel panel);
    static FileClient liveValue();
    static FileClient previewValue();
    static FileClient testValue() { return previewValue(); }
};

}  // namespace velto

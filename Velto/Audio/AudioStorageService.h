#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "runtime/Clock.h"
#include "runtime/Date.h"
#include "runtime/Logger.h"
#include "runtime/Uuid.h"

namespace velto {

// A breadcrumb for the crash-reporting service.
struct StorageBreadcrumb {
    std::string level;
    std::string category;
    std::string message;
    std::map<std::string, std::string> data;

    friend bool operator==(const StorageBreadcrumb&, const StorageBreadcrumb&) = default;
};

// The recordings folder "Velto/Audio" under the application's data folder
// ($XDG_DATA_HOME/<app id>): one file per recording or imported file, named by the caller's
// UUID and the source's extension. Callers keep the bare file name as the reference.
//
// References come from stored history, which a server can fill: every operation that takes one
// resolves it inside the recordings folder only. An absolute path is accepted only when it
// lies inside the folder; anything that leads outside it (an absolute path elsewhere, "..",
// a symbolic link out of the folder) is refused: never read, listed as present or deleted.
//
// No operation throws. The service keeps no mutable state and may be used from any thread.
class AudioStorageService {
public:
    struct Options {
        // The application's data folder; without one there is no recordings folder and the
        // operations do nothing or report failure.
        std::optional<std::filesystem::path> applicationSupportDirectory;
        std::shared_ptr<rt::Clock> clock;  // times the operations; continuous when null
        std::function<rt::Date()> now;     // the clean-up's "now"; the system's when null
        std::function<void(const StorageBreadcrumb&)>
            addBreadcrumb;  // slow operations; none when null
    };

    static constexpr std::string_view recordingsPath = "Velto/Audio";

    // Creates the recordings folder when it is missing.
    explicit AudioStorageService(Options options);

    // Sets what the shared service is made with; call once at start-up, before first use.
    static void configureShared(Options options);
    // The application's data folder: $XDG_DATA_HOME/<application id>, else
    // ~/.local/share/<application id>; nothing when neither is known.
    static std::optional<std::filesystem::path> dataDirectory(const std::string& applicationId);
    // The same folder, created for this user alone or closed to others (0700) first: it holds
    // the stores, whose journals carry the dictated text.
    static std::optional<std::filesystem::path> privateDataDirectory(
        const std::string& applicationId);
    static AudioStorageService& shared();

    const double slowFileOperationThresholdMs = 150.0;

    std::optional<std::filesystem::path> audioDirectory() const;

    // Moves a finished recording in (copying when the move fails); returns the stored name.
    std::optional<std::string> persistAudio(const std::filesystem::path& source,
                                            const rt::Uuid& id);
    // Copies an outside file in; returns the stored name.
    std::optional<std::string> importAudio(const std::filesystem::path& source, const rt::Uuid& id);
    void deleteAudio(const std::string& reference);
    std::optional<std::filesystem::path> resolveAudioURL(const std::string& reference) const;
    bool audioFileExists(const std::string& reference) const;
    // Removes entries last modified more than `days` calendar days ago; nothing for days <= 0.
    void cleanupOldAudioFiles(int days);
    std::int64_t totalStorageSize() const;
    int audioFileCount() const;

    static std::string storedFileName(const std::filesystem::path& source, const rt::Uuid& id);

private:
    void ensureDirectory();
    // The reference as a path inside the recordings folder, or nothing when it would lead out.
    std::optional<std::filesystem::path> confined(const std::string& reference) const;
    void recordOperation(const std::string& operation, const std::string& target, rt::Instant start,
                         std::optional<std::int64_t> byteCount, const std::string* error) const;
    rt::Instant uptime() const;

    Options options_;
    rt::Logger logger_;
};

}  // namespace velto

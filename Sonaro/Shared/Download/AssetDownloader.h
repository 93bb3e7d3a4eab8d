#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "Sonaro/Shared/AppLogger.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"
#include "runtime/KindError.h"

namespace sonaro {

// Fetches one side file (a vocabulary, a lexicon) to its place in the models directory. Calls
// block; run them in a task, whose cancellation ends them.
struct AssetDownloader {
    // How the fetched body reaches the destination. Handlers may throw and may run on any
    // thread.
    class TransferMode {
    public:
        // (body, destination): the body in memory; the handler writes the destination.
        using DataHandler =
            std::function<void(const std::string& body, const std::filesystem::path& destination)>;
        // (temporary file, destination): the body in a new file beside the destination; the
        // handler puts it in place.
        using FileHandler = std::function<void(const std::filesystem::path& temporary,
                                               const std::filesystem::path& destination)>;

        // Default: written to a temporary file beside the destination, then renamed over it.
        static TransferMode data(DataHandler handler = {});
        // Default: renamed over the destination (a folder in the way is an error, never
        // removed).
        static TransferMode file(FileHandler handler = {});

        bool isData() const { return std::holds_alternative<DataHandler>(handler_); }
        const DataHandler* dataHandler() const { return std::get_if<DataHandler>(&handler_); }
        const FileHandler* fileHandler() const { return std::get_if<FileHandler>(&handler_); }

    private:
        explicit TransferMode(std::variant<DataHandler, FileHandler> handler)
            : handler_(std::move(handler)) {}
        std::variant<DataHandler, FileHandler> handler_;
    };

    struct Descriptor {
        std::string description;
        velto::platform::URL remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true;
        TransferMode transferMode = TransferMode::data();
    };

    struct ErrorCases;
    using Error = velto::rt::KindError<ErrorCases>;
    struct ErrorCases {
        enum class Kind { invalidResponse };
        static Error invalidResponse(std::string assetDescription, int statusCode) {
            return Error(Kind::invalidResponse, std::move(assetDescription), statusCode);
        }
        std::string describe(Kind) const {
            return "Unexpected response (status " + std::to_string(statusCode) +
                   ") while downloading " + assetDescription;
        }

        std::string assetDescription;
        int statusCode = 0;
    };

    // Makes sure the asset is at its destination (fetching it unless skipIfExists finds it) and
    // returns the destination.
    static std::filesystem::path ensure(const Descriptor& descriptor,
                                        velto::platform::URLSession& session,
                                        const AppLogger& logger);
    // The body of a 2xx response; nothing is written.
    static std::string fetchData(const velto::platform::URL& url, const std::string& description,
                                 velto::platform::URLSession& session, const AppLogger& logger);

    // Renames `temporary` over `destination` (an atomic replacement of a file); a folder in the
    // way is never removed. Throws the file system's error and leaves `temporary` to the caller.
    static void moveIntoPlace(const std::filesystem::path& temporary,
                              const std::filesystem::path& destination);
    // Writes `bytes` to a new file beside `destination` and renames it over the destination.
    static void writeAtomically(const std::string& bytes, const std::filesystem::path& destination);
};

}  // namespace sonaro

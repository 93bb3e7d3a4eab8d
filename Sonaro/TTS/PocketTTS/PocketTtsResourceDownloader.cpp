/*
 * Puts the PocketTTS repository and, on request, the Mimi encoder folder inside it on disk, and
 * returns their paths. ensureModels downloads when a required name is missing, and
 * ensureMimiEncoder builds on it. For the encoder, the hub listing is flattened into a list of
 * files, which are fetched into a temporary folder, checked by size and moved into place with one
 * rename. Listed paths pass through destinationInside before they are used on disk.
 */
#include "Sonaro/TTS/PocketTTS/PocketTtsResourceDownloader.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "Sonaro/Shared/Download/Repo.h"
#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstants.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"
#include "runtime/Json.h"

namespace sonaro {

namespace fs = std::filesystem;
using velto::platform::URL;
using velto::platform::URLCharacterSet;
using velto::platform::URLRequest;

namespace {

constexpr std::string_view encoderFolderName = ModelNames::PocketTTS::mimiEncoderFile;
// A hub listing of the encoder never nests this deep; a deeper one keeps inventing folders.
constexpr int maximumListingDepth = 16;

std::string repositoryId() {
    return std::string(Repo(Repo::pocketTts).rawValue());
}

// Links are not followed, so a dangling link counts as existing.
bool somethingExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// An empty array passes. walk relies on this check, because it looks up keys in each item without
// testing its type.
bool isArrayOfObjects(const velto::rt::Json& json) {
    if (!json.is_array()) return false;
    for (const auto& item : json)
        if (!item.is_object()) return false;
    return true;
}

// Appends the files below a listing to one flat list, fetching a further listing for each folder.
// Entries without a text path and type are skipped, as are types other than "file" and
// "directory".
void walk(const velto::rt::Json& listing, std::vector<PocketTtsRemoteFile>& files, int depth) {
    for (const auto& item : listing) {
        if (!item.contains("path") || !item["path"].is_string() || !item.contains("type") ||
            !item["type"].is_string())
            continue;
        const auto path = item["path"].get<std::string>();
        const auto type = item["type"].get<std::string>();
        if (type == "directory") {
            // The top listing has depth 0. A folder found at depth 15 is still opened, as depth
            // 16; one found at depth 16 throws.
            if (depth + 1 > maximumListingDepth)
                throw PocketTTSError::downloadFailed("Mimi encoder listing nests deeper than " +
                                                     std::to_string(maximumListingDepth) +
                                                     " folders");
            const auto nested = DownloadUtils::fetchListing(repositoryId(), path);
            if (isArrayOfObjects(nested)) walk(nested, files, depth + 1);
        } else if (type == "file") {
            // -1 marks an unknown size, which later switches off the size comparison for that
            // file.
            const auto size = item.contains("size") && item["size"].is_number_integer()
                                  ? item["size"].get<std::int64_t>()
                                  : std::int64_t{-1};
            files.push_back({path, size});
        }
    }
}

// Where a listed file goes inside `folder`: its path without the encoder folder's own name.
// An absolute path, a ".." component or anything else that would land outside is refused.
fs::path destinationInside(const fs::path& folder, const std::string& listedPath) {
    // For example, "mimi_encoder.mlmodelc/a/b.bin" becomes "a/b.bin"; a path without the prefix is
    // used whole.
    const std::string prefix = std::string(encoderFolderName) + "/";
    const auto relative =
        listedPath.rfind(prefix, 0) == 0 ? listedPath.substr(prefix.size()) : listedPath;
    const auto refuse = [&] {
        return PocketTTSError::downloadFailed("Refusing listed path outside the Mimi encoder folder: " +
                                              listedPath);
    };
    // Appending a path with a leading slash would replace `folder` instead of extending it, and a
    // NUL would cut the name short in system calls.
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string::npos)
        throw refuse();
    const fs::path rel(relative);
    // A trailing slash shows up as an empty last component, so "a/" is refused too.
    for (const auto& part : rel)
        if (part == ".." || part == "." || part.empty()) throw refuse();
    const auto destination = (folder / rel).lexically_normal();
    // The comparison works on text alone, so both sides are normalised first. An empty result
    // means that no relative path could be formed.
    const auto inside = destination.lexically_relative(folder.lexically_normal());
    if (inside.empty() || *inside.begin() == "..") throw refuse();
    return destination;
}

// Returns -1 for whatever is not a readable regular file, including a link or a folder, so callers
// can treat a negative size as "not there".
std::int64_t sizeOf(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return -1;
    const auto size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

void fetchInto(const fs::path& folder, const std::vector<PocketTtsRemoteFile>& files) {
    const auto n = files.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& file = files[i];
        const auto destination = destinationInside(folder, file.path);
        // A path listed twice is fetched once, since the first round has already put the file in
        // place.
        if (somethingExists(destination)) continue;
        fs::create_directories(destination.parent_path());
        // An empty file needs no request: opening the stream creates it, and the temporary closes
        // it at once.
        if (file.size == 0) {
            std::ofstream(destination, std::ios::binary);
        } else {
            // The full listed path is encoded, not the shortened one, because the URL starts from
            // the repository root.
            const auto encoded =
                velto::platform::addingPercentEncoding(file.path, URLCharacterSet::urlPathAllowed);
            URLRequest request(ModelRegistry::resolveModelURL(repositoryId(), encoded));
            request.timeoutInterval = velto::rt::seconds(DownloadUtils::requestTimeout);
            velto::platform::TransferOptions options;
            // Downloading into the target folder keeps the rename below on one filesystem, and
            // leftovers vanish when the caller removes that folder. On the cap that follows: a
            // listed size of 100 allows 65536 bytes, 200000 allows 200000, and an unknown size
            // allows maxRepositoryBytes.
            options.temporaryDirectory = folder;
            // A body that goes on past its listed size stops there (with room for an error page
            // in place of a tiny file), not when the disk is full.
            options.maximumBodySize = static_cast<std::size_t>(
                file.size > 0 ? std::max<std::int64_t>(file.size, 64 * 1024)
                              : DownloadUtils::maxRepositoryBytes);
            // The lambda turns just the "too long" error into a PocketTTSError that names the
            // file; other URL errors pass through unchanged.
            const auto result = [&] {
                try {
                    return DownloadUtils::sharedSession()->download(request, options);
                } catch (const velto::platform::URLError& e) {
                    if (e.kind != velto::platform::URLError::Kind::dataLengthExceedsMaximum) throw;
                    throw PocketTTSError::downloadFailed(
                        "Failed to download " + file.path + ": longer than " +
                        (file.size > 0 ? "its listed " + std::to_string(file.size)
                                       : std::to_string(DownloadUtils::maxRepositoryBytes)) +
                        " bytes");
                }
            }();
            std::error_code ec;
            if (!result.response.isSuccess()) {
                // The error code keeps a failed delete from hiding the download error thrown next.
                fs::remove(result.location, ec);
                throw PocketTTSError::downloadFailed("Failed to download " + file.path);
            }
            // Catches what the cap lets through: a body of 5000 bytes for a file listed with 100
            // stays under 65536 but is refused here.
            if (file.size > 0 && sizeOf(result.location) != file.size) {
                // Measured before the delete, since afterwards sizeOf would give -1.
                const auto actual = sizeOf(result.location);
                fs::remove(result.location, ec);
                throw PocketTTSError::downloadFailed("Failed to download " + file.path + ": " +
                                                     std::to_string(actual) + " bytes of " +
                                                     std::to_string(file.size));
            }
            // The final name appears after the checks have passed, so a file under it has its full
            // body.
            fs::rename(result.location, destination);
        }
        // Logs every fifth file and the last: for 12 files, at 5, 10 and 12.
        if ((i + 1) % 5 == 0 || i + 1 == n)
            PocketTtsResourceDownloader::logger().info("Downloaded " + std::to_string(i + 1) + "/" +
                                                       std::to_string(n) + " Mimi encoder files");
    }
}

}  // namespace

const AppLogger& PocketTtsResourceDownloader::logger() {
    // Created at the first call, and the language makes that initialisation thread-safe.
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

fs::path PocketTtsResourceDownloader::cacheRoot() {
    const auto root = userCacheDirectory();
    if (!root)
        throw fs::filesystem_error("no home folder", std::make_error_code(std::errc::no_such_file_or_directory));
    if (!somethingExists(*root)) fs::create_directories(*root);
    return *root;
}

fs::path PocketTtsResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
    const auto root = directory ? *directory : cacheRoot();
    const auto models = root / std::string(PocketTtsConstants::modelsDirectoryName);
    const auto repository = models / std::string(Repo(Repo::pocketTts).folderName());
    // Run before and after the download, so both checks apply the same list. Presence is judged by
    // name.
    const auto missing = [&] {
        std::vector<std::string> names;
        for (const auto& name : ModelNames::PocketTTS::requiredModels())
            if (!somethingExists(repository / name)) names.push_back(name);
        return names;
    };
    if (missing().empty()) {
        logger().info("PocketTTS models found in cache");
        return repository;
    }
    logger().info("Downloading PocketTTS models from HuggingFace...");
    // The download receives the parent folder, while the checks look in `repository` below it, so
    // the folder name used there must match folderName().
    DownloadUtils::downloadRepo(Repo::pocketTts, models, std::nullopt, progressHandler);
    // Catches a download that returns normally but leaves a required name absent; the error lists
    // them, as in "a, b".
    if (const auto names = missing(); !names.empty()) {
        std::string list;
        for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
        throw PocketTTSError::downloadFailed("PocketTTS repository incomplete after download: missing " +
                                             list);
    }
    return repository;
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory) {
    // This may download the step models as well, and it ensures the repository folder the encoder
    // goes into.
    const auto repository = ensureModels(directory);
    const auto encoder = repository / std::string(encoderFolderName);
    if (somethingExists(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    logger().info("Downloading Mimi encoder for voice cloning...");
    downloadMimiEncoder(repository);
    if (!somethingExists(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

// Takes a listing as JSON text. Anything but an array of objects adds nothing, and `depth` counts
// against the same nesting limit; folders in the text are still listed from the hub.
void PocketTtsResourceDownloader::collectFiles(const std::string& listing,
                                               std::vector<PocketTtsRemoteFile>& files, int depth) {
    const auto json = velto::rt::json::parse(listing);
    if (isArrayOfObjects(json)) walk(json, files, depth);
}

void PocketTtsResourceDownloader::downloadMimiEncoder(const fs::path& repository) {
    const auto encoder = repository / std::string(encoderFolderName);
    const auto listing =
        DownloadUtils::fetchListing(repositoryId(), std::string(encoderFolderName));
    if (!isArrayOfObjects(listing))
        throw PocketTTSError::downloadFailed("Failed to list Mimi encoder files");
    std::vector<PocketTtsRemoteFile> files;
    walk(listing, files, 0);
    logger().info("Found " + std::to_string(files.size()) + " files in Mimi encoder");

    // Everything lands in a folder of its own that becomes the encoder only when complete, so
    // an interrupted fetch never leaves a partial encoder behind.
    fs::create_directories(repository);
    // The random suffix keeps simultaneous fetches apart, and being a sibling of the encoder lets
    // one rename finish the job.
    const auto partial =
        repository / ("." + std::string(encoderFolderName) + ".partial-" +
                      std::to_string(std::random_device{}()));
    fs::create_directory(partial);
    try {
        fetchInto(partial, files);
        // Checks the whole set on disk before it gets the encoder's name. A file of unknown size
        // just has to be there; one listed with 0 bytes must be empty.
        for (const auto& file : files) {
            const auto path = destinationInside(partial, file.path);
            const auto size = sizeOf(path);
            if (size < 0 || (file.size >= 0 && size != file.size))
                throw PocketTTSError::downloadFailed("Failed to download " + file.path);
        }
        std::error_code ec;
        // Renaming onto a folder that already has files fails, which is how a competing fetch that
        // finished first is noticed.
        fs::rename(partial, encoder, ec);
        // Another fetch may have put a complete encoder in place meanwhile; it stays.
        if (ec && !somethingExists(encoder)) throw fs::filesystem_error("cannot move Mimi encoder into place", partial, encoder, ec);
        // Here the encoder in place came from elsewhere, so this copy is dropped.
        if (ec) fs::remove_all(partial, ec);
    } catch (...) {
        std::error_code ec;
        // Cleanup errors are ignored so that the original exception is the one rethrown.
        fs::remove_all(partial, ec);
        throw;
    }
    logger().info("Mimi encoder download complete");
}

}  // namespace sonaro

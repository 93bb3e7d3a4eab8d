#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/DomainError.h"
#include "Sonaro/Shared/Download/Repo.h"
#include "Sonaro/Shared/ML/MLTypes.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"
#include "runtime/Clock.h"
#include "runtime/Json.h"
#include "runtime/KindError.h"

namespace sonaro {

// The package's client of the model hub: lists a repository, fetches what its models need into
// the repository folder under a models directory, and loads the compiled models from there.
//
// Everything the hub sends is untrusted: a listed path that is absolute or has a ".." component
// is skipped, and a link of the copy is never written through. Files are downloaded into their
// destination folder and renamed into place, so an interrupted transfer never replaces a good
// file. The access token is sent only to the configured hub, only over https or loopback, and
// is never carried along a redirect to another server. Calls block; run them in a task, whose
// cancellation ends them.
class DownloadUtils {
public:
    struct HuggingFaceDownloadErrorCases;
    using HuggingFaceDownloadError = velto::rt::KindError<HuggingFaceDownloadErrorCases>;
    struct HuggingFaceDownloadErrorCases {
        enum class Kind {
            rateLimited,
            downloadFailed,
            modelNotFound,
            invalidResponse,
            repositoryTooLarge,
            listingFailed,
            unexpectedReply,
            listingClash,
            copyClash,
            listedTwice,
            listingWithoutEnd,
            nameTooLong,
            reservedPath
        };
        // What a copy has where the listing has something else (copyClash).
        enum class InTheWay { folder, file, link };

        static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
        static HuggingFaceDownloadError downloadFailed(std::string path,
                                                       std::exception_ptr underlying);
        // downloadFailed for a file whose request was answered with a status other than 2xx,
        // 429 or 503; `repository` is the repository as the hub names it.
        static HuggingFaceDownloadError fileFailed(int statusCode, std::string repository,
                                                   std::string path);
        static HuggingFaceDownloadError modelNotFound(std::string path);
        static HuggingFaceDownloadError invalidResponse();
        static HuggingFaceDownloadError repositoryTooLarge(std::string message);
        // A listing answered with a status other than 2xx, 429 or 503; `path` is the
        // repository, or its folder, that was listed.
        static HuggingFaceDownloadError listingFailed(int statusCode, std::string path);
        // A reply that is not what the hub sends (a listing that is not JSON: a proxy's page).
        static HuggingFaceDownloadError unexpectedReply();
        // A listing naming `path` (as the hub lists it) both as a file and as a folder of other
        // files; `repository` as the hub names it.
        static HuggingFaceDownloadError listingClash(std::string repository, std::string path);
        // A copy in the repository folder `folder` with a folder at `path` (relative to it)
        // where the listing has a file, or a file where it has a folder, or a link that leads
        // out of the folder where it has a folder.
        static HuggingFaceDownloadError copyClash(std::string folder, std::string path,
                                                  InTheWay inTheWay);
        // A listing naming the file `path` twice with different sizes; `repository` as the hub
        // names it.
        static HuggingFaceDownloadError listedTwice(std::string repository, std::string path);
        // A listing walk past maxRepositoryListings listings or maxListingDepth levels;
        // `message` says which.
        static HuggingFaceDownloadError listingWithoutEnd(std::string repository,
                                                          std::string message);
        // A listed file whose path in the repository folder `folder` holds a name longer than
        // the file system allows.
        static HuggingFaceDownloadError nameTooLong(std::string folder, std::string path);
        // A listed file at the place of the folder's listing record, or below it.
        static HuggingFaceDownloadError reservedPath(std::string repository, std::string path);

        std::string describe(Kind kind) const;

        int statusCode = 0;             // rateLimited, listingFailed, fileFailed
        std::string message;            // rateLimited, repositoryTooLarge, listingWithoutEnd
        std::string path;               // downloadFailed, modelNotFound, listingFailed, clashes,
                                        // listedTwice, nameTooLong, reservedPath
        std::exception_ptr underlying;  // downloadFailed
        std::string repository;         // fileFailed, clashes and the listing refusals
        InTheWay inTheWay = InTheWay::folder;  // copyClash
    };

    struct DownloadPhase {
        enum class Kind { listing, downloading, compiling };
        Kind kind = Kind::listing;
        int completedFiles = 0;  // downloading
        int totalFiles = 0;      // downloading
        std::string modelName;   // compiling

        static DownloadPhase listing() { return {}; }
        static DownloadPhase downloading(int completedFiles, int totalFiles) {
            return {Kind::downloading, completedFiles, totalFiles, {}};
        }
        static DownloadPhase compiling(std::string modelName) {
            return {Kind::compiling, 0, 0, std::move(modelName)};
        }
        friend bool operator==(const DownloadPhase&, const DownloadPhase&) = default;
    };

    // One load reports 0 while listing, up to 0.5 while downloading and 0.5 to 1 while
    // compiling; a download on its own (downloadRepo) reports 0 while listing and up to 1 while
    // downloading, and ends at 1.
    struct DownloadProgress {
        double fractionCompleted = 0;
        DownloadPhase phase;
        friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
    };

    // May be called from any thread. An empty function reports nothing.
    using ProgressHandler = std::function<void(const DownloadProgress&)>;

    // `handler` for one step of a longer job: the step's own 0 to 1 reported as `from` to `to`,
    // so that steps run one after the other make one bar that never goes back.
    static ProgressHandler progressShare(const ProgressHandler& handler, double from, double to);

    struct DownloadConfig {
        double timeout = 1800;
        static DownloadConfig defaultConfig() { return {}; }
    };

    // A file of a listing: its path relative to the repository root as the hub lists it, and
    // its size in bytes (-1 when the listing gives none).
    struct ListedFile {
        std::string path;
        std::int64_t size = -1;
        friend bool operator==(const ListedFile&, const ListedFile&) = default;
    };

    // A local model file that is missing or malformed (the platform's file-error domain and
    // codes, with the offending path).
    class ModelFileError : public DomainError {
    public:
        static constexpr const char* errorDomain = "NSCocoaErrorDomain";
        enum Code { fileNoSuchFile = 4, fileReadCorruptFile = 259 };
        ModelFileError(Code code, std::filesystem::path filePath, std::string description)
            : DomainError(errorDomain, code, std::move(description)),
              filePath(std::move(filePath)) {}
        std::filesystem::path filePath;
    };

    using LoadedModels = std::map<std::string, std::shared_ptr<MLModel>>;

    static constexpr double requestTimeout = 1800;
    // A file's transfer ends at fileTransferLimit in all: the request's time-out counts from the
    // last byte, so a hub that trickles a byte now and then would hold the download (and its
    // "Downloading...") for as long as it kept on. The limit gives each byte the time it takes
    // at minimumTransferRate, a rate below any real line's (a 600 MB file takes about 10 h at
    // it), on top of requestTimeout.
    static constexpr double minimumTransferRate = 16 * 1024;  // bytes per second
    // For a body of at most `bytes`.
    static velto::rt::Duration fileTransferLimit(std::int64_t bytes);

    // What one repository's listing may hold: far above the largest model set (about 1.3 GB of
    // weights in a few dozen files), far below what would fill a disk or a folder.
    static constexpr std::size_t maxRepositoryFiles = 1000;
    static constexpr std::int64_t maxRepositoryBytes = std::int64_t{16} << 30;
    // Its listing walk: far above the few folders of a bundle times a few bundles, far below a
    // walk that would hold a download for minutes.
    static constexpr std::size_t maxRepositoryListings = 256;
    static constexpr int maxListingDepth = 32;
    // One listing's body: the hub writes a few hundred bytes per entry, so this holds tens of
    // thousands of them; a larger one would hold the download for its parse and its memory.
    static constexpr std::size_t maxListingBytes = std::size_t{8} << 20;

    // The listing a download works from, kept in the repository folder. A copy with one counts
    // as present only when every file it names is there with its listed size.
    static constexpr const char* listingRecordName = ".sonaro-listing.json";

    static const AppLogger& logger();

    // Made on first use with the proxies of ModelRegistry::configuredProxies(), then kept.
    static std::shared_ptr<velto::platform::URLSession> sharedSession();
    // Drops the shared session, so the next use builds it anew from the environment, its
    // time-outs on `clock` (the continuous clock when none).
    static void resetSharedSession(std::shared_ptr<velto::rt::Clock> clock = nullptr);

    // The first of "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN" that is set
    // (even when empty), read on every call.
    static std::optional<std::string> hubToken();
    // Whether a request to `url` may carry the token: same origin as the configured hub, and
    // https or a loopback host.
    static bool mayCarryToken(const velto::platform::URL& url);
    // A GET with a 1800 s time-out, with "Authorization: Bearer <token>" where allowed.
    static velto::platform::URLRequest makeRequest(const velto::platform::URL& url);

    // Makes sure every selected file of the repository is in `directory`/folderName with its
    // listed size and that every required name exists there; a missing or short file is fetched
    // again, and the listing is kept as the folder's record. A listing over the caps fails with
    // repositoryTooLarge; a body whose length differs from its listed size fails with
    // downloadFailed and leaves no file. A listing naming one path both as a file and as a folder
    // fails with listingClash, one with a name too long for the file system with nameTooLong and
    // one naming the record's place with reservedPath, all before anything is fetched or the
    // record written. A folder of the copy where a listed file goes, a file where a folder goes,
    // or a link out of the folder where a folder goes fails with copyClash and stays as it is; a
    // link where a file goes is replaced by the file (never written through).
    // Throws HuggingFaceDownloadError, ModelRegistry::Error,
    // URLError, rt::CancellationError and file-system errors.
    static void downloadRepo(Repo repo, const std::filesystem::path& directory,
                             const std::optional<std::string>& variant = std::nullopt,
                             const ProgressHandler& progressHandler = {});

    // The parsed listing of one directory ("" for the root) of the repository `repositoryId`.
    // Throws rateLimited (429, 503), listingFailed (any other status but 2xx),
    // repositoryTooLarge for a body over maxListingBytes, URLError(timedOut) for one that takes
    // longer than requestTimeout in all and unexpectedReply for a body that is not JSON, whose
    // parser detail goes to the log.
    static velto::rt::Json fetchListing(std::string_view repositoryId, const std::string& path);

    // Appends the kept files of one hub directory ("" for the root) and, depth first, of the
    // directories it descends into, each directory listed once and each file kept once. Throws
    // repositoryTooLarge past maxRepositoryFiles or maxRepositoryBytes, listingWithoutEnd past
    // maxRepositoryListings listings or maxListingDepth levels, listedTwice for a file listed
    // again with another size, invalidResponse for a negative listed size, and what
    // fetchListing throws.
    static void listRepoFiles(Repo repo, const std::string& path,
                              const std::optional<std::string>& subPath,
                              const std::vector<std::string>& patterns,
                              std::vector<ListedFile>& files);

    // Downloads into a new file in `temporaryDirectory` (same file system as the destination),
    // reporting (bytes written, bytes expected) as the body arrives.
    static velto::platform::DownloadTaskResult downloadWithProgress(
        const velto::platform::URLRequest& request,
        const std::function<void(std::int64_t written, std::int64_t expected)>& onProgress,
        const std::filesystem::path& temporaryDirectory);

    // The body and response, whatever the status.
    static velto::platform::DataTaskResult fetchData(const velto::platform::URL& url);

    // The body of a 2xx response, retrying up to `maxAttempts` (at least 1) times and waiting
    // baseDelay x 2^(attempt - 1) seconds on `clock` between attempts.
    static std::string fetchWithRetry(
        const velto::platform::URL& url, const std::string& description, int maxAttempts,
        double baseDelay, velto::rt::Clock& clock = *velto::rt::ContinuousClock::shared());

    // Loads the named compiled bundles of the repository, downloading first what is missing:
    // a required name, or a file of the folder's listing record that is absent or short. A
    // copy that agrees with its record and still fails to load is reported as it is, never
    // deleted or fetched again (the same bundle would fail the same way). A copy without a
    // record (put there by hand) whose files fail their checks (a bundle missing, not a
    // folder, without "coremldata.bin", or damaged as the model layer reads it) is compared
    // with the hub's listing once, what is missing or short is fetched, and the load runs once
    // more when anything was. Other failures (network, rate limits, cancellation, a sound
    // bundle of a format or kind the model layer does not run) reach the caller at once. Loads
    // of one repository folder run one at a time.
    static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                   const std::filesystem::path& directory,
                                   MLComputeUnits computeUnits = MLComputeUnits::cpuAndNeuralEngine,
                                   const std::optional<std::string>& variant = std::nullopt,
                                   const ProgressHandler& progressHandler = {});
    // One attempt, without the retry.
    static LoadedModels loadModelsOnce(
        Repo repo, const std::vector<std::string>& modelNames,
        const std::filesystem::path& directory,
        MLComputeUnits computeUnits = MLComputeUnits::cpuAndNeuralEngine,
        const std::optional<std::string>& variant = std::nullopt,
        const ProgressHandler& progressHandler = {});

    // Whether a failure means the local copy is unsound (and worth downloading again).
    static bool isIntegrityFailure(std::exception_ptr error);

    // Removes the repository folder; never fails.
    static void clearCache(Repo repo, const std::filesystem::path& directory);
    // Removes "Sonaro/Models" under the application-support folder and ".cache/sonaro/Models"
    // under the home folder; never fails.
    static void clearAllModelCaches();
    // Whether the folder's copy agrees with its listing record: every file named there is a
    // regular file of its listed size. True without a record (a copy put there by hand);
    // false for a record that cannot be read or is not a regular file (never opened then).
    static bool matchesListingRecord(const std::filesystem::path& repositoryFolder);
    // Whether anything exists at the repository folder joined with `name`.
    static bool modelFileExists(Repo repo, const std::filesystem::path& directory,
                                const std::string& name);

    static std::filesystem::path repositoryFolder(Repo repo,
                                                  const std::filesystem::path& directory);

private:
    // Returns how many files were fetched.
    static int downloadRepoLocked(Repo repo, const std::filesystem::path& directory,
                                  const std::optional<std::string>& variant,
                                  const ProgressHandler& progressHandler, double progressShare);
    static LoadedModels loadModelsOnceLocked(Repo repo, const std::vector<std::string>& modelNames,
                                             const std::filesystem::path& directory,
                                             MLComputeUnits computeUnits,
                                             const std::optional<std::string>& variant,
                                             const ProgressHandler& progressHandler);
};

}  // namespace sonaro

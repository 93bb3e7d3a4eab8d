#include "Sonaro/Shared/Download/DownloadUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/AssetDownloader.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "Sonaro/Shared/SystemInfo.h"
#include "platform/ml/MLModelError.h"
#include "platform/net/Loopback.h"
#include "runtime/Activity.h"
#include "runtime/Cancellation.h"
#include "runtime/Json.h"
#include "runtime/Logger.h"
#include "runtime/RegularFile.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace sonaro {

namespace fs = std::filesystem;
using velto::platform::DataTaskResult;
using velto::platform::DownloadTaskResult;
using velto::platform::TransferOptions;
using velto::platform::URL;
using velto::platform::URLCharacterSet;
using velto::platform::URLRequest;
using velto::platform::URLSession;
using velto::platform::URLSessionConfiguration;
using velto::platform::ml::MLModelError;
namespace rt = velto::rt;

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isRateLimit(int status) {
    return status == 429 || status == 503;
}

// Listed sizes come from the hub: a sum of absurd ones saturates instead of overflowing.
std::int64_t addSizes(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

// A path from the hub that may name something inside the repository: a plain relative path
// whose parts are names. A trailing "/" or an empty part would name the folder above (a file
// moved there replaces the folder with everything in it), a backslash is another system's
// separator, and "." or ".." lead elsewhere.
bool isSafeListedPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos ||
        path.find('\\') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Whether `candidate` resolves (through any links that exist) to a place strictly inside
// `folder`.
bool resolvesInside(const fs::path& folder, const fs::path& candidate) {
    std::error_code ec;
    auto base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    auto resolved = fs::weakly_canonical(candidate, ec);
    if (ec) return false;
    auto relative = resolved.lexically_relative(base);
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

bool somethingExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool shouldDescend(const std::string& d, const std::optional<std::string>& subPath,
                   const std::vector<std::string>& patterns) {
    if (subPath) {
        if (d == *subPath || startsWith(d, *subPath + "/")) return true;
    } else if (patterns.empty()) {
        return true;
    }
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
        return startsWith(d, p) || startsWith(p, d + "/");
    });
}

bool shouldKeep(const std::string& f, const std::optional<std::string>& subPath,
                const std::vector<std::string>& patterns) {
    const bool matched =
        patterns.empty() || std::any_of(patterns.begin(), patterns.end(),
                                        [&](const std::string& p) { return startsWith(f, p); });
    if (!subPath) return matched || endsWith(f, ".json") || endsWith(f, ".txt");
    const bool inside = startsWith(f, *subPath + "/");
    if (endsWith(f, ".json") || endsWith(f, ".model")) return inside;
    return inside && (matched || endsWith(f, ".bin"));
}

// Room for an error page whose body is longer than the tiny file it stands in for, so its
// status is still read.
constexpr std::int64_t errorBodyAllowance = 64 * 1024;

std::int64_t listedBytes(const std::vector<DownloadUtils::ListedFile>& files) {
    std::int64_t total = 0;
    for (const auto& f : files)
        if (f.size >= 1) total = addSizes(total, f.size);
    return total;
}

// A regular file (not a link) with the listed size, or of any size when the listing gives none.
bool hasListedSize(const fs::path& path, std::int64_t size) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    if (size < 0) return true;
    const auto actual = fs::file_size(path, ec);
    return !ec && actual == static_cast<std::uintmax_t>(size);
}

std::string httpErrorDescription(int status) {
    return "The operation couldn\xE2\x80\x99t be completed. (HTTP error " + std::to_string(status) +
           ".)";
}

// What the hub's reply status says about `subject` (a repository, a folder or a file of one).
std::string hubStatusSentence(int statusCode, const std::string& subject, const char* verb,
                              const char* doing) {
    const auto status = " (HTTP " + std::to_string(statusCode) + ")";
    if (statusCode == 404 || statusCode == 410)
        return "The model server does not have " + subject + status + ".";
    if (statusCode == 401 || statusCode == 403)
        return "The model server refused access to " + subject + status + ".";
    if (statusCode >= 500)
        return "The model server failed while " + std::string(doing) + " " + subject + status +
               "; try again later.";
    return "The model server would not " + std::string(verb) + " " + subject + status + ".";
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The name the session gives a transfer's temporary file.
bool isTransferTemporaryName(std::string_view name) {
    constexpr std::string_view prefix = velto::platform::URLSession::temporaryFilePrefix;
    return name.size() == prefix.size() + 6 && startsWith(name, prefix) &&
           std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A transfer ended by a kill leaves its temporary file beside the destination, and nothing else
// ever removes it. Called under the folder's gate, when no transfer into it runs.
void removeStaleTemporaries(const fs::path& folder) {
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        if (isTransferTemporaryName(it->path().filename().native()) &&
            fs::is_regular_file(it->symlink_status(statusError)))
            stale.push_back(it->path());
    }
    for (const auto& path : stale) {
        std::error_code removeError;
        if (fs::remove(path, removeError))
            DownloadUtils::logger().info("Removed the temporary file of an interrupted download: " +
                                         rt::privateValue(path.string()));
    }
}

// Puts the downloaded file in place; a file that cannot be moved is dropped.
void moveIntoPlace(const fs::path& temporary, const fs::path& destination) {
    try {
        AssetDownloader::moveIntoPlace(temporary, destination);
    } catch (...) {
        removeQuietly(temporary);
        throw;
    }
}

// One load or download of a repository folder at a time. Waiting ends with the task's
// cancellation.
class RepositoryGate {
public:
    static std::shared_ptr<RepositoryGate> forFolder(const fs::path& folder) {
        static std::mutex registryMutex;
        static std::map<std::string, std::weak_ptr<RepositoryGate>> registry;
        std::error_code ec;
        auto key = fs::weakly_canonical(folder, ec);
        if (ec) key = folder.lexically_normal();
        std::lock_guard lock(registryMutex);
        for (auto it = registry.begin(); it != registry.end();)
            it = it->second.expired() ? registry.erase(it) : std::next(it);
        auto& slot = registry[key.string()];
        auto gate = slot.lock();
        if (!gate) {
            gate = std::make_shared<RepositoryGate>();
            slot = gate;
        }
        return gate;
    }

    void acquire() {
        auto cancel = rt::Task::currentCancelState();
        std::optional<rt::CancellationHandler> wake;
        if (cancel)
            wake.emplace(cancel, [this] {
                std::lock_guard lock(mutex_);
                waiters_.wakeAll();
            });
        std::unique_lock lock(mutex_);
        waiters_.wait(lock, [&] { return !busy_ || (cancel && cancel->isCancelled()); });
        if (busy_) {
            lock.unlock();
            throw rt::CancellationError();
        }
        busy_ = true;
    }

    void release() {
        std::lock_guard lock(mutex_);
        busy_ = false;
        waiters_.wakeAll();
    }

private:
    std::mutex mutex_;
    rt::detail::WaitQueue waiters_;
    bool busy_ = false;
};

class GateLock {
public:
    explicit GateLock(const fs::path& folder) : gate_(RepositoryGate::forFolder(folder)) {
        gate_->acquire();
    }
    ~GateLock() { gate_->release(); }
    GateLock(const GateLock&) = delete;
    GateLock& operator=(const GateLock&) = delete;

private:
    std::shared_ptr<RepositoryGate> gate_;
};

std::mutex sessionMutex;
std::shared_ptr<URLSession> session;
std::shared_ptr<rt::Clock> sessionClock;

void report(const DownloadUtils::ProgressHandler& handler, double fraction,
            DownloadUtils::DownloadPhase phase) {
    if (handler) handler({fraction, std::move(phase)});
}

// The listing prefixes of the required bundles: "<name>/", below the sub-folder when there is
// one.
std::vector<std::string> bundlePatterns(const std::set<std::string>& required,
                                        const std::optional<std::string>& subPath) {
    std::vector<std::string> patterns;
    for (const auto& name : required)
        patterns.push_back((subPath ? *subPath + "/" + name : name) + "/");
    return patterns;
}

// Fetches the listed files of one repository into its folder, one after the other, skipping
// those already there. Progress goes from 0 to `share` by bytes, or by files when the listing
// gives no sizes.
class RepositoryTransfer {
public:
    using ListedFile = DownloadUtils::ListedFile;
    using Error = DownloadUtils::HuggingFaceDownloadError;

    RepositoryTransfer(Repo repo, fs::path folder, std::optional<std::string> subPath,
                       const std::vector<ListedFile>& files,
                       const DownloadUtils::ProgressHandler& handler, double share)
        : repo_(repo),
          folder_(std::move(folder)),
          subPath_(std::move(subPath)),
          files_(files),
          handler_(handler),
          share_(share),
          count_(static_cast<int>(files.size())) {
        for (const auto& f : files_)
            if (f.size >= 1) totalBytes_ = addSizes(totalBytes_, f.size);
    }

    // The files fetched (not found in place) so far.
    int fetched() const { return fetched_; }

    // Refuses a listed file that could not be put in place: one at the listing record's place
    // or below it (the record is written before any file), or one whose path holds a name
    // longer than the file system takes. Checked before anything is fetched or the record
    // written.
    void requirePlaceableNames() const {
        const std::string record = DownloadUtils::listingRecordName;
        for (const auto& file : files_) {
            const auto relative = relativeOf(file);
            if (relative == record || startsWith(relative, record + "/"))
                throw Error::reservedPath(std::string(repo_.remotePath()), file.path);
            for (const auto& part : fs::path(relative))
                if (part.native().size() > NAME_MAX)
                    throw Error::nameTooLong(std::string(repo_.folderName()), relative);
        }
    }

    // Refuses a listing that names one path both as a file and as a folder of other files: the
    // file could only take the folder's place (with whatever was fetched into it), or the
    // folder the file's. Checked before anything is fetched or moved.
    void requireOneLayout() const {
        std::map<std::string, const ListedFile*> filesAt;
        for (const auto& file : files_) filesAt.emplace(relativeOf(file), &file);
        for (const auto& [relative, file] : filesAt)
            for (auto slash = relative.find('/'); slash != std::string::npos;
                 slash = relative.find('/', slash + 1))
                if (auto folder = filesAt.find(relative.substr(0, slash)); folder != filesAt.end())
                    throw Error::listingClash(std::string(repo_.remotePath()),
                                              folder->second->path);
    }

    // Keeps the listing in the folder before any file is fetched, so a transfer cut off part
    // way leaves a copy that does not count as present.
    void writeRecord() const {
        auto list = rt::Json::array();
        for (const auto& file : files_)
            list.push_back({{"path", relativeOf(file)}, {"size", file.size}});
        AssetDownloader::writeAtomically(rt::Json{{"files", std::move(list)}}.dump(),
                                         folder_ / DownloadUtils::listingRecordName);
    }

    void run() {
        for (int i = 0; i < count_; ++i) {
            rt::Task::checkCancellation();
            fetch(i);
        }
    }

    // Closes the transfer at its full share: files that were present already, skipped or empty
    // are not reported one by one, and the bar must not stop short of a finished download.
    void finish() const {
        if (handler_ && !reachedEnd_)
            report(handler_, share_, DownloadUtils::DownloadPhase::downloading(count_, count_));
    }

private:
    void fetch(int i) {
        const auto& file = files_[static_cast<std::size_t>(i)];
        const auto destination = folder_ / relativeOf(file);
        requireNoLinkOut(destination);
        // A file cut short (or grown) since it was listed is fetched again.
        if (hasListedSize(destination, file.size)) {
            countBytes(file);
            return;
        }
        makeRoomFor(file, destination);
        if (file.size == 0) {
            placeEmptyFile(file, destination);
            return;
        }
        const auto result = transfer(file, destination, i);
        requireSuccess(file, result);
        requireListedSize(file, result);
        moveIntoPlace(result.location, destination);
        countBytes(file);
        ++fetched_;
        if ((i + 1) % 10 == 0 || i + 1 == count_)
            DownloadUtils::logger().info("Downloaded " + std::to_string(i + 1) + "/" +
                                         std::to_string(count_) + " files");
        reportFinished(i);
    }

    // Where a listed file goes in the repository folder: its path without the sub-folder.
    std::string relativeOf(const ListedFile& file) const {
        if (subPath_ && startsWith(file.path, *subPath_ + "/"))
            return file.path.substr(subPath_->size() + 1);
        return file.path;
    }

    std::string relativePath(const fs::path& destination) const {
        return destination.lexically_relative(folder_).generic_string();
    }

    // A link of the copy on the way to a listed file that leads out of the repository folder is
    // said in a sentence and kept: the file would be written through it, elsewhere. A link in
    // the file's own place is no way there: the file replaces it.
    void requireNoLinkOut(const fs::path& destination) const {
        fs::path above = folder_;
        for (const auto& part : destination.parent_path().lexically_relative(folder_)) {
            above /= part;
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(above, ec)) && !resolvesInside(folder_, above))
                throw Error::copyClash(std::string(repo_.folderName()), relativePath(above),
                                       Error::InTheWay::link);
        }
    }

    // An empty file is made beside its place and renamed there, as a fetched one is, so that a
    // link in its place is replaced rather than written through.
    static void placeEmptyFile(const ListedFile& file, const fs::path& destination) {
        auto name =
            (destination.parent_path() / (std::string(URLSession::temporaryFilePrefix) + "XXXXXX"))
                .string();
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0 || ::close(fd) != 0) {
            const std::string reason = std::strerror(errno);
            if (fd >= 0) removeQuietly(name);
            throw Error::downloadFailed(
                file.path,
                std::make_exception_ptr(rt::GenericError("it cannot be written: " + reason)));
        }
        moveIntoPlace(name, destination);
    }

    // Makes the folders above a listed file. What stands in the way in the copy (left by a
    // listing of another layout, or put there by hand) is said in a sentence and kept: a folder
    // is never removed to make room for a file, nor a file for a folder.
    void makeRoomFor(const ListedFile& file, const fs::path& destination) const {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(destination, ec)))
            throw Error::copyClash(std::string(repo_.folderName()), relativePath(destination),
                                   Error::InTheWay::folder);
        fs::create_directories(destination.parent_path(), ec);
        if (!ec) return;
        fs::path above = folder_;
        for (const auto& part : destination.parent_path().lexically_relative(folder_)) {
            above /= part;
            std::error_code statusError;
            const auto status = fs::status(above, statusError);
            if (fs::exists(status) && !fs::is_directory(status))
                throw Error::copyClash(std::string(repo_.folderName()), relativePath(above),
                                       Error::InTheWay::file);
        }
        throw Error::downloadFailed(file.path, std::make_exception_ptr(rt::GenericError(
                                                   "its folder cannot be made: " + ec.message())));
    }

    // Downloads into a temporary file beside the destination.
    DownloadTaskResult transfer(const ListedFile& file, const fs::path& destination, int i) {
        auto encoded =
            velto::platform::addingPercentEncoding(file.path, URLCharacterSet::urlPathAllowed);
        if (encoded.empty()) encoded = file.path;
        const auto request =
            DownloadUtils::makeRequest(ModelRegistry::resolveModelURL(repo_.remotePath(), encoded));
        TransferOptions options;
        options.temporaryDirectory = destination.parent_path();
        // A body longer than listed stops there; without a listed size, at what is left of the
        // repository's budget.
        const auto bodyLimit =
            file.size >= 0 ? std::max(file.size, errorBodyAllowance)
                           : std::max<std::int64_t>(0, DownloadUtils::maxRepositoryBytes -
                                                           addSizes(totalBytes_, unlistedBytes_));
        options.maximumBodySize = static_cast<std::size_t>(bodyLimit);
        options.timeoutIntervalForResource = DownloadUtils::fileTransferLimit(bodyLimit);
        if (handler_) {
            const auto before = completedBytes_;
            options.onDownloadProgress = [this, before, i](std::int64_t written, std::int64_t) {
                if (totalBytes_ < 1) return;
                const double fraction =
                    std::min(share_, static_cast<double>(addSizes(before, written)) * share_ /
                                         static_cast<double>(totalBytes_));
                report(handler_, fraction, DownloadUtils::DownloadPhase::downloading(i, count_));
            };
        }
        auto result = [&] {
            try {
                return DownloadUtils::sharedSession()->download(request, options);
            } catch (const velto::platform::URLError& e) {
                if (e.kind != velto::platform::URLError::Kind::dataLengthExceedsMaximum) throw;
                throw Error::downloadFailed(file.path, std::current_exception());
            }
        }();
        if (file.size < 0) {
            std::error_code ec;
            const auto size = fs::file_size(result.location, ec);
            if (!ec) unlistedBytes_ = addSizes(unlistedBytes_, static_cast<std::int64_t>(size));
        }
        return result;
    }

    // A body of another length than the listing gives is no copy of the file (its temporary
    // file is dropped).
    static void requireListedSize(const ListedFile& file, const DownloadTaskResult& result) {
        if (file.size < 0) return;
        std::error_code ec;
        const auto size = fs::file_size(result.location, ec);
        if (!ec && size == static_cast<std::uintmax_t>(file.size)) return;
        removeQuietly(result.location);
        throw Error::downloadFailed(
            file.path,
            std::make_exception_ptr(rt::GenericError(
                "received " +
                (ec ? std::string("an unreadable file") : std::to_string(size) + " bytes") +
                " where the listing gives " + std::to_string(file.size))));
    }

    // A reply that is not a success ends the download (its body is dropped).
    void requireSuccess(const ListedFile& file, const DownloadTaskResult& result) const {
        if (result.response.isSuccess()) return;
        const int status = result.response.statusCode;
        removeQuietly(result.location);
        if (isRateLimit(status))
            throw Error::rateLimited(status, "Rate limited while downloading " + file.path);
        throw Error::fileFailed(status, std::string(repo_.remotePath()), file.path);
    }

    void countBytes(const ListedFile& file) {
        if (file.size >= 1) completedBytes_ = addSizes(completedBytes_, file.size);
    }

    void reportFinished(int i) {
        if (!handler_) return;
        const double fraction =
            totalBytes_ >= 1
                ? static_cast<double>(completedBytes_) * share_ / static_cast<double>(totalBytes_)
                : static_cast<double>(i + 1) * share_ / static_cast<double>(count_);
        report(handler_, fraction, DownloadUtils::DownloadPhase::downloading(i + 1, count_));
        reachedEnd_ = i + 1 == count_ && fraction == share_;
    }

    Repo repo_;
    fs::path folder_;
    std::optional<std::string> subPath_;
    const std::vector<ListedFile>& files_;
    const DownloadUtils::ProgressHandler& handler_;
    double share_;
    int count_;
    std::int64_t totalBytes_ = 0;
    std::int64_t completedBytes_ = 0;
    std::int64_t unlistedBytes_ = 0;  // received for files listed without a size
    int fetched_ = 0;
    bool reachedEnd_ = false;
};

}  // namespace

// MARK: - Errors

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadErrorCases::rateLimited(
    int statusCode, std::string message) {
    HuggingFaceDownloadError e(Kind::rateLimited);
    e.statusCode = statusCode;
    e.message = std::move(message);
    return e;
}

DownloadUtils::HuggingFaceDownloadError
DownloadUtils::HuggingFaceDownloadErrorCases::downloadFailed(std::string path,
                                                             std::exception_ptr underlying) {
    HuggingFaceDownloadError e(Kind::downloadFailed);
    e.path = std::move(path);
    e.underlying = std::move(underlying);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadErrorCases::fileFailed(
    int statusCode, std::string repository, std::string path) {
    auto e = downloadFailed(
        std::move(path),
        std::make_exception_ptr(DomainError("HTTP", statusCode, httpErrorDescription(statusCode))));
    e.statusCode = statusCode;
    e.repository = std::move(repository);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadErrorCases::modelNotFound(
    std::string path) {
    HuggingFaceDownloadError e(Kind::modelNotFound);
    e.path = std::move(path);
    return e;
}

DownloadUtils::HuggingFaceDownloadError
DownloadUtils::HuggingFaceDownloadErrorCases::invalidResponse() {
    return HuggingFaceDownloadError(Kind::invalidResponse);
}

DownloadUtils::HuggingFaceDownloadError
DownloadUtils::HuggingFaceDownloadErrorCases::repositoryTooLarge(std::string message) {
    HuggingFaceDownloadError e(Kind::repositoryTooLarge);
    e.message = std::move(message);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadErrorCases::listingFailed(
    int statusCode, std::string path) {
    HuggingFaceDownloadError e(Kind::listingFailed);
    e.statusCode = statusCode;
    e.path = std::move(path);
    return e;
}

DownloadUtils::HuggingFaceDownloadError
DownloadUtils::HuggingFaceDownloadErrorCases::unexpectedReply() {
    return HuggingFaceDownloadError(Kind::unexpectedReply);
}

namespace {

// An error about one path of a repository, or of its folder.
DownloadUtils::HuggingFaceDownloadError pathError(
    DownloadUtils::HuggingFaceDownloadError::Kind kind, std::string repository, std::string path) {
    DownloadUtils::HuggingFaceDownloadError e(kind);
    e.repository = std::move(repository);
    e.path = std::move(path);
    return e;
}

}  // namespace

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadErrorCases::listingClash(
    std::string repository, std::string path) {
    return pathError(Kind::listingClash, std::move(repository), std::move(path));
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadErrorCases::copyClash(
    std::string folder, std::string path, InTheWay inTheWay) {
    auto e = pathError(Kind::copyClash, std::move(folder), std::move(path));
    e.inTheWay = inTheWay;
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadErrorCases::listedTwice(
    std::string repository, std::string path) {
    return pathError(Kind::listedTwice, std::move(repository), std::move(path));
}

DownloadUtils::HuggingFaceDownloadError
DownloadUtils::HuggingFaceDownloadErrorCases::listingWithoutEnd(std::string repository,
                                                                std::string message) {
    HuggingFaceDownloadError e(Kind::listingWithoutEnd);
    e.repository = std::move(repository);
    e.message = std::move(message);
    return e;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadErrorCases::nameTooLong(
    std::string folder, std::string path) {
    return pathError(Kind::nameTooLong, std::move(folder), std::move(path));
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadErrorCases::reservedPath(
    std::string repository, std::string path) {
    return pathError(Kind::reservedPath, std::move(repository), std::move(path));
}

std::string DownloadUtils::HuggingFaceDownloadErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::rateLimited:
            return "Hugging Face rate limit encountered: " + message;
        case Kind::downloadFailed:
            if (statusCode != 0)
                return hubStatusSentence(statusCode, path + " of " + repository, "send", "sending");
            return "Failed to download " + path + ": " +
                   (underlying ? rt::describe(underlying) : std::string());
        case Kind::modelNotFound:
            return "Model file not found: " + path;
        case Kind::invalidResponse:
            return "Received an invalid response from Hugging Face.";
        case Kind::repositoryTooLarge:
            return "The repository is too large to download: " + message;
        case Kind::listingFailed:
            return hubStatusSentence(statusCode, path, "list", "listing");
        case Kind::unexpectedReply:
            return "The model server sent an unexpected reply.";
        case Kind::listingClash:
            return "The model server lists " + path + " of " + repository +
                   " both as a file and as a folder, so its files cannot be laid out; nothing "
                   "was downloaded.";
        case Kind::copyClash: {
            const char* what = inTheWay == InTheWay::folder ? "a folder at "
                               : inTheWay == InTheWay::file ? "a file at "
                                                            : "a link to another place at ";
            return "The model copy of " + repository + " has " + what + path + ", where the " +
                   "model server lists a " + (inTheWay == InTheWay::folder ? "file" : "folder") +
                   ". Remove the model and download it again.";
        }
        case Kind::listedTwice:
            return "The model server lists " + path + " of " + repository +
                   " twice, with different sizes, so it cannot be downloaded; nothing was "
                   "downloaded.";
        case Kind::listingWithoutEnd:
            return "The model server's listing of " + repository + " does not end (" + message +
                   "); nothing was downloaded.";
        case Kind::nameTooLong:
            return "The model server lists " + path + " for " + repository +
                   ", with a name longer than the " + std::to_string(NAME_MAX) +
                   " bytes this system allows; nothing was downloaded.";
        case Kind::reservedPath:
            return "The model server lists " + path + " of " + repository +
                   ", a name this application keeps for its own record of the download. The "
                   "server's listing is at fault; nothing was downloaded.";
    }
    return {};
}

// MARK: - Session and requests

const AppLogger& DownloadUtils::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

std::shared_ptr<URLSession> DownloadUtils::sharedSession() {
    std::lock_guard lock(sessionMutex);
    if (!session) {
        auto configuration = URLSessionConfiguration::defaultConfiguration();
        if (auto proxies = ModelRegistry::configuredProxies()) configuration.proxy = *proxies;
        configuration.clock = sessionClock;
        session = std::make_shared<URLSession>(std::move(configuration));
    }
    return session;
}

void DownloadUtils::resetSharedSession(std::shared_ptr<rt::Clock> clock) {
    std::lock_guard lock(sessionMutex);
    session.reset();
    sessionClock = std::move(clock);
}

std::optional<std::string> DownloadUtils::hubToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

bool DownloadUtils::mayCarryToken(const URL& url) {
    auto hub = URL::parse(ModelRegistry::baseURL());
    if (!hub || !hub->host() || url.origin() != hub->origin()) return false;
    const auto scheme = velto::rt::text::asciiLowercased(url.scheme().value_or(""));
    if (scheme == "https") return true;
    // Plain http only straight to this machine: a proxy would see the token in clear text.
    if (scheme != "http" || !velto::platform::isLoopbackHost(url.host().value_or(""))) return false;
    return !sharedSession()->configuration().proxy.http;
}

URLRequest DownloadUtils::makeRequest(const URL& url) {
    URLRequest request(url);
    request.timeoutInterval = rt::seconds(requestTimeout);
    if (auto token = hubToken()) {
        if (mayCarryToken(url)) {
            request.setValue("Bearer " + *token, "Authorization");
        } else {
            static std::once_flag warned;
            std::call_once(warned, [] {
                logger().warning(
                    "Not sending the access token: the model hub is not reached over https");
            });
        }
    }
    return request;
}

// MARK: - Listing

rt::Json DownloadUtils::fetchListing(std::string_view repositoryId, const std::string& path) {
    const auto endpoint = path.empty() ? std::string("tree/main") : "tree/main/" + path;
    const auto url = ModelRegistry::modelsAPIURL(repositoryId, endpoint);
    const auto listed = std::string(repositoryId) + (path.empty() ? "" : "/" + path);
    TransferOptions options;
    options.maximumBodySize = maxListingBytes;
    // The request's time-out counts from the last byte, so a listing that trickles would hold
    // the download at "listing" for good; whole, it is a few kilobytes.
    options.timeoutIntervalForResource = rt::seconds(requestTimeout);
    const auto result = [&] {
        try {
            return sharedSession()->data(makeRequest(url), options);
        } catch (const velto::platform::URLError& e) {
            if (e.kind != velto::platform::URLError::Kind::dataLengthExceedsMaximum) throw;
            throw HuggingFaceDownloadError::repositoryTooLarge(
                "the listing of " + listed + " is larger than " +
                std::to_string(maxListingBytes >> 20) + " MB");
        }
    }();
    const int status = result.response.statusCode;
    if (isRateLimit(status))
        throw HuggingFaceDownloadError::rateLimited(status, "Rate limited while listing files");
    // An error page is no listing: read as one, a missing repository would look empty.
    if (!result.response.isSuccess()) {
        logger().warning("Listing " + listed + " answered HTTP " + std::to_string(status));
        throw HuggingFaceDownloadError::listingFailed(status, listed);
    }
    try {
        return rt::json::parse(result.data);
    } catch (const rt::DecodingError& e) {
        logger().warning("The listing of " + listed + " is not JSON (HTTP " +
                         std::to_string(status) + ", " +
                         result.response.mimeType().value_or("no content type") +
                         "): " + e.description());
        throw HuggingFaceDownloadError::unexpectedReply();
    }
}

namespace {

// One walk over the listings of a repository. Each folder is listed once and each file kept
// once, and the walk ends in a sentence past maxRepositoryListings listings or maxListingDepth
// levels: a hub whose folders name their child twice would otherwise double the walk at every
// level, and one that keeps inventing folders would never end it.
class ListingWalk {
public:
    using Error = DownloadUtils::HuggingFaceDownloadError;

    ListingWalk(Repo repo, const std::optional<std::string>& subPath,
                const std::vector<std::string>& patterns,
                std::vector<DownloadUtils::ListedFile>& files)
        : repo_(repo), subPath_(subPath), patterns_(patterns), files_(files) {
        for (const auto& file : files_) sizes_.emplace(file.path, file.size);
    }

    void list(const std::string& path) {
        if (listed_.size() >= DownloadUtils::maxRepositoryListings)
            throw Error::listingWithoutEnd(
                std::string(repo_.remotePath()),
                "more than " + std::to_string(DownloadUtils::maxRepositoryListings) + " folders");
        listed_.insert(path);
        const auto depth = path.empty() ? 0 : std::count(path.begin(), path.end(), '/') + 1;
        const auto body = DownloadUtils::fetchListing(repo_.remotePath(), path);
        if (!body.is_array()) return;
        if (!std::all_of(body.begin(), body.end(),
                         [](const rt::Json& item) { return item.is_object(); }))
            return;

        for (const auto& item : body) {
            auto pathField = item.find("path");
            auto typeField = item.find("type");
            if (pathField == item.end() || typeField == item.end() || !pathField->is_string() ||
                !typeField->is_string())
                continue;
            const auto& entryPath = pathField->get_ref<const std::string&>();
            const auto& type = typeField->get_ref<const std::string&>();
            if (type != "directory" && type != "file") continue;
            if (!isSafeListedPath(entryPath)) {
                DownloadUtils::logger().warning("Skipping unsafe path in the listing of " +
                                                folderName() + ": " + entryPath);
                continue;
            }
            if (type == "directory")
                descend(path, depth, entryPath);
            else if (shouldKeep(entryPath, subPath_, patterns_))
                keep(item, entryPath);
        }
    }

private:
    std::string folderName() const { return std::string(repo_.folderName()); }

    void descend(const std::string& path, std::ptrdiff_t depth, const std::string& entryPath) {
        if (!shouldDescend(entryPath, subPath_, patterns_) || listed_.count(entryPath)) return;
        // Only into folders below this one, so a listing cannot lead the walk in circles.
        if (!(path.empty() || startsWith(entryPath, path + "/"))) {
            DownloadUtils::logger().warning("Skipping a folder outside the listed one in " +
                                            folderName() + ": " + entryPath);
            return;
        }
        if (depth >= DownloadUtils::maxListingDepth)
            throw Error::listingWithoutEnd(
                std::string(repo_.remotePath()),
                "folders more than " + std::to_string(DownloadUtils::maxListingDepth) + " deep");
        list(entryPath);
    }

    void keep(const rt::Json& item, const std::string& entryPath) {
        auto sizeField = item.find("size");
        std::int64_t size = -1;
        if (sizeField != item.end() && sizeField->is_number_integer()) {
            if (sizeField->is_number_unsigned())
                size = static_cast<std::int64_t>(std::min<std::uint64_t>(
                    sizeField->get<std::uint64_t>(), static_cast<std::uint64_t>(INT64_MAX)));
            else
                size = sizeField->get<std::int64_t>();
            if (size < 0) {
                DownloadUtils::logger().warning("Negative size in the listing of " + folderName() +
                                                ": " + entryPath);
                throw Error::invalidResponse();
            }
        }
        // A file listed again is kept once; with another size, neither can be trusted (the
        // second would replace the first, and the copy would never match its record).
        if (auto [seen, added] = sizes_.emplace(entryPath, size); !added) {
            if (seen->second == size) return;
            DownloadUtils::logger().warning(
                "The listing of " + folderName() + " gives " + entryPath + " the sizes " +
                std::to_string(seen->second) + " and " + std::to_string(size));
            throw Error::listedTwice(std::string(repo_.remotePath()), entryPath);
        }
        files_.push_back({entryPath, size});
        // Checked as the listing grows, so an endless one ends here.
        if (files_.size() > DownloadUtils::maxRepositoryFiles)
            throw Error::repositoryTooLarge(folderName() + " lists more than " +
                                            std::to_string(DownloadUtils::maxRepositoryFiles) +
                                            " files");
        if (listedBytes(files_) > DownloadUtils::maxRepositoryBytes)
            throw Error::repositoryTooLarge(folderName() + " lists more than " +
                                            std::to_string(DownloadUtils::maxRepositoryBytes) +
                                            " bytes");
    }

    Repo repo_;
    const std::optional<std::string>& subPath_;
    const std::vector<std::string>& patterns_;
    std::vector<DownloadUtils::ListedFile>& files_;
    std::set<std::string> listed_;
    std::map<std::string, std::int64_t> sizes_;  // of the files kept, by listed path
};

}  // namespace

void DownloadUtils::listRepoFiles(Repo repo, const std::string& path,
                                  const std::optional<std::string>& subPath,
                                  const std::vector<std::string>& patterns,
                                  std::vector<ListedFile>& files) {
    ListingWalk(repo, subPath, patterns, files).list(path);
}

// MARK: - Transfers

DownloadTaskResult DownloadUtils::downloadWithProgress(
    const URLRequest& request,
    const std::function<void(std::int64_t written, std::int64_t expected)>& onProgress,
    const fs::path& temporaryDirectory) {
    TransferOptions options;
    options.temporaryDirectory = temporaryDirectory;
    options.onDownloadProgress = onProgress;
    return sharedSession()->download(request, options);
}

rt::Duration DownloadUtils::fileTransferLimit(std::int64_t bytes) {
    return rt::seconds(requestTimeout +
                       static_cast<double>(std::max<std::int64_t>(bytes, 0)) / minimumTransferRate);
}

DataTaskResult DownloadUtils::fetchData(const URL& url) {
    return sharedSession()->data(makeRequest(url));
}

std::string DownloadUtils::fetchWithRetry(const URL& url, const std::string& description,
                                          int maxAttempts, double baseDelay, rt::Clock& clock) {
    // Without an attempt there would be no error to report; a delay must be a real wait.
    if (maxAttempts < 1) throw std::invalid_argument("maxAttempts must be at least 1");
    if (!(baseDelay >= 0) || std::isinf(baseDelay))
        throw std::invalid_argument("baseDelay must be finite and not negative");
    const auto request = makeRequest(url);
    std::exception_ptr lastError;
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        try {
            auto result = sharedSession()->data(request);
            const int status = result.response.statusCode;
            if (result.response.isSuccess()) return std::move(result.data);
            if (isRateLimit(status))
                throw HuggingFaceDownloadError::rateLimited(status,
                                                            "HTTP " + std::to_string(status));
            throw HuggingFaceDownloadError::invalidResponse();
        } catch (const rt::CancellationError&) {
            throw;
        } catch (...) {
            lastError = std::current_exception();
        }
        if (attempt < maxAttempts) {
            const double delay = baseDelay * std::pow(2.0, attempt - 1);
            logger().warning("Download attempt " + std::to_string(attempt) + " for " + description +
                             " failed: " + rt::describe(lastError) + ". Retrying in " +
                             rt::text::durationText(delay) + ".");
            clock.sleep(rt::seconds(delay));
        }
    }
    std::rethrow_exception(lastError);
}

DownloadUtils::ProgressHandler DownloadUtils::progressShare(const ProgressHandler& handler,
                                                           double from, double to) {
    if (!handler) return {};
    return [handler, from, to](const DownloadProgress& p) {
        handler({from + std::clamp(p.fractionCompleted, 0.0, 1.0) * (to - from), p.phase});
    };
}

// MARK: - Repository download

fs::path DownloadUtils::repositoryFolder(Repo repo, const fs::path& directory) {
    return directory / std::string(repo.folderName());
}

void DownloadUtils::downloadRepo(Repo repo, const fs::path& directory,
                                 const std::optional<std::string>& variant,
                                 const ProgressHandler& progressHandler) {
    GateLock gate(repositoryFolder(repo, directory));
    // A download on its own is the whole job: its progress runs to 1.
    downloadRepoLocked(repo, directory, variant, progressHandler, 1.0);
}

int DownloadUtils::downloadRepoLocked(Repo repo, const fs::path& directory,
                                      const std::optional<std::string>& variant,
                                      const ProgressHandler& progressHandler,
                                      double progressShare) {
    const std::string folderName(repo.folderName());
    logger().info("Downloading " + folderName + " from HuggingFace...");
    const auto repoFolder = repositoryFolder(repo, directory);
    fs::create_directories(repoFolder);
    removeStaleTemporaries(repoFolder);

    const std::optional<std::string> subPath =
        repo.subPath() ? std::optional<std::string>(std::string(*repo.subPath())) : std::nullopt;
    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    report(progressHandler, 0, DownloadPhase::listing());

    std::vector<ListedFile> files;
    listRepoFiles(repo, subPath.value_or(""), subPath, bundlePatterns(required, subPath), files);
    logger().info("Found " + std::to_string(files.size()) + " files to download");

    RepositoryTransfer transfer(repo, repoFolder, subPath, files, progressHandler, progressShare);
    transfer.requirePlaceableNames();
    transfer.requireOneLayout();
    transfer.writeRecord();
    transfer.run();

    for (const auto& name : required)
        if (!somethingExists(repoFolder / name))
            throw HuggingFaceDownloadError::modelNotFound(name);
    transfer.finish();
    logger().info("Downloaded all required models for " + folderName);
    return transfer.fetched();
}

// MARK: - Loading

bool DownloadUtils::matchesListingRecord(const fs::path& repositoryFolder) {
    const auto record = repositoryFolder / listingRecordName;
    if (!somethingExists(record)) return true;
    // Read only as the regular file the download writes, looked at before it is opened: a FIFO
    // put in its place would hold the status check for good, and a link to a device would be
    // read without end.
    if (rt::lookAtFile(record).type != rt::FileLook::Type::regular) return false;
    try {
        // Each listed file takes at most a path's length.
        const auto json = rt::Json::parse(rt::readRegularFile(record, maxRepositoryFiles * 4096));
        const auto& files = json.at("files");
        if (!files.is_array()) return false;
        for (const auto& file : files) {
            const auto& path = file.at("path").get_ref<const std::string&>();
            if (!isSafeListedPath(path) ||
                !hasListedSize(repositoryFolder / path, file.at("size").get<std::int64_t>()))
                return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool DownloadUtils::modelFileExists(Repo repo, const fs::path& directory, const std::string& name) {
    return somethingExists(repositoryFolder(repo, directory) / name);
}

bool DownloadUtils::isIntegrityFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ModelFileError&) {
        return true;
    } catch (const MLModelError& e) {
        return e.kind == MLModelError::Kind::bundleNotFound ||
               e.kind == MLModelError::Kind::invalidBundle;
    } catch (...) {
        return false;
    }
}

DownloadUtils::LoadedModels DownloadUtils::loadModels(Repo repo,
                                                      const std::vector<std::string>& modelNames,
                                                      const fs::path& directory,
                                                      MLComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant,
                                                      const ProgressHandler& progressHandler) {
    SystemInfo::reportOnce(logger());
    GateLock gate(repositoryFolder(repo, directory));
    try {
        return loadModelsOnceLocked(repo, modelNames, directory, computeUnits, variant,
                                    progressHandler);
    } catch (const rt::CancellationError&) {
        throw;
    } catch (...) {
        auto error = std::current_exception();
        if (!isIntegrityFailure(error)) {
            // Nothing local is at fault (offline, rate limited, ...): keep what is on disk.
            logger().warning("Model load failed: " + rt::describe(error));
            throw;
        }
        // The copy agreed with its listing before the load: the files are as the hub serves
        // them, and a new download would fail the same way.
        const auto folder = repositoryFolder(repo, directory);
        if (somethingExists(folder / listingRecordName)) {
            logger().error("Model load failed with a complete copy of " +
                           std::string(repo.folderName()) + ": " + rt::describe(error));
            throw;
        }
        logger().warning("First load failed: " + rt::describe(error));
        logger().info("Comparing the local copy with the listing of " +
                      std::string(repo.folderName()) + "\xE2\x80\xA6");
        if (downloadRepoLocked(repo, directory, variant, progressHandler, 0.5) == 0) {
            logger().error("Model load failed with a complete copy of " +
                           std::string(repo.folderName()) + ": " + rt::describe(error));
            throw;
        }
    }
    return loadModelsOnceLocked(repo, modelNames, directory, computeUnits, variant,
                                progressHandler);
}

DownloadUtils::LoadedModels DownloadUtils::loadModelsOnce(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    MLComputeUnits computeUnits, const std::optional<std::string>& variant,
    const ProgressHandler& progressHandler) {
    GateLock gate(repositoryFolder(repo, directory));
    return loadModelsOnceLocked(repo, modelNames, directory, computeUnits, variant,
                                progressHandler);
}

DownloadUtils::LoadedModels DownloadUtils::loadModelsOnceLocked(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    MLComputeUnits computeUnits, const std::optional<std::string>& variant,
    const ProgressHandler& progressHandler) {
    fs::create_directories(directory);
    const auto repoFolder = repositoryFolder(repo, directory);
    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    const bool complete = std::all_of(required.begin(), required.end(),
                                      [&](const std::string& name) {
                                          return modelFileExists(repo, directory, name);
                                      }) &&
                          matchesListingRecord(repoFolder);
    if (complete) {
        logger().info("Found " + std::string(repo.folderName()) + " locally, no download needed");
        report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
    } else {
        logger().info("Models not found in cache at " + rt::privateValue(repoFolder.string()));
        downloadRepoLocked(repo, directory, variant, progressHandler, 0.5);
    }

    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;

    LoadedModels models;
    const auto n = modelNames.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& name = modelNames[i];
        const auto path = repoFolder / name;
        if (!somethingExists(path))
            throw ModelFileError(ModelFileError::fileNoSuchFile, path,
                                 "Model file not found: " + name);
        if (!fs::is_directory(path))
            throw ModelFileError(ModelFileError::fileReadCorruptFile, path,
                                 "Model path is not a directory: " + name);
        const auto manifest = path / "coremldata.bin";
        if (!somethingExists(manifest)) {
            logger().error("Missing coremldata.bin in " + name);
            throw ModelFileError(ModelFileError::fileReadCorruptFile, manifest,
                                 "Missing coremldata.bin in model: " + name);
        }
        // A compile may take a long while: a cancelled load (a quit, a load no one waits for
        // any more) ends before the next one.
        rt::Task::checkCancellation();
        report(progressHandler, 0.5 + static_cast<double>(i) * 0.5 / static_cast<double>(n),
               DownloadPhase::compiling(name));

        const auto start = std::chrono::steady_clock::now();
        auto model = MLModel::load(path, configuration);
        const auto elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        models[name] = std::move(model);
        char milliseconds[32];
        std::snprintf(milliseconds, sizeof milliseconds, "%.2f", elapsed.count());
        logger().info("Compiled model " + name + " in " + milliseconds +
                      " ms :: " + SystemInfo::summary());
    }
    report(progressHandler, 1.0, DownloadPhase::compiling(""));
    return models;
}

// MARK: - Caches

void DownloadUtils::clearCache(Repo repo, const fs::path& directory) {
    std::error_code ec;
    fs::remove_all(repositoryFolder(repo, directory), ec);
}

void DownloadUtils::clearAllModelCaches() {
    std::error_code ec;
    if (auto support = userApplicationSupportDirectory())
        fs::remove_all(*support / "Sonaro" / "Models", ec);
    if (auto cache = userCacheDirectory()) fs::remove_all(*cache / "Models", ec);
    logger().info("All model caches cleared");
}

}  // namespace sonaro

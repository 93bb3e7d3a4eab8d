/*
 * Keeps recordings as plain files in one folder and reads that folder afresh for each question, so
 * there is no index to keep in step with it. New files arrive by a rename, directly or from a
 * finished temporary copy. References given by callers are first resolved and checked to lie
 * inside the folder, and lookup, existence and deletion all share that path. File errors become
 * log lines and empty or zero results, and the timed operations report to one place that picks out
 * failures and slow runs. The shared instance takes its options at first use, so they must be set
 * before that.
 */
#include "Velto/Audio/AudioStorageService.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Velto/Audio/AudioSupport.h"
#include "runtime/Text.h"
#include "runtime/Uuid.h"
#include "runtime/XdgFolders.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// Guards sharedOptions(). Being local statics, both are built at their first use and do not depend
// on the initialisation order of other source files.
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
AudioStorageService::Options& sharedOptions() {
    static AudioStorageService::Options options;
    return options;
}

// Clean-up, size and count skip dot names. copyOver's temporary files have such names, so a copy
// in progress is neither counted nor removed.
bool isHidden(const fs::path& p) {
    auto name = p.filename().string();
    return !name.empty() && name.front() == '.';
}

// Whether `candidate` is `base` itself or leads outside it (both already canonical).
bool escapes(const fs::path& base, const fs::path& candidate) {
    // The comparison is on text only, hence the need for canonical paths. With base /d/Audio,
    // /d/Audio/a.wav gives "a.wav" and stays inside, while /d/x.wav gives "../x.wav" and is
    // refused. A file named "..a" is a component of its own and passes. An empty result means that
    // no relative path exists.
    auto relative = candidate.lexically_relative(base);
    if (relative.empty() || relative == ".") return true;
    return *relative.begin() == "..";
}

// Recorded speech is readable by its owner only.
constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

// Puts a file's data on disk before it is renamed into place: after a power cut a rename can
// outlive the data it names and leave an empty recording behind a history entry.
std::error_code syncToDisk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    // errno is read before close(), which could overwrite it.
    if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
    ::close(fd);
    return ec;
}

// Copies `from` to a hidden temporary name beside `to`, then renames it over `to`: an existing
// stored file is replaced only by a complete copy, and stays as it was when the copy fails.
void copyOver(const fs::path& from, const fs::path& to) {
    // The temporary file sits in the destination's folder so that the rename stays on one file
    // system and is a single step. The random part keeps two copies to the same name apart.
    auto temporary =
        to.parent_path() / ("." + to.filename().string() + "." + rt::Uuid::random().uuidString());
    std::error_code ec;
    fs::copy_file(from, temporary, ec);
    // The mode is narrowed before the rename, so the copy never appears under its final name with
    // the source's wider permissions.
    if (!ec) fs::permissions(temporary, kPrivateFile, ec);
    if (!ec) ec = syncToDisk(temporary);
    if (!ec) fs::rename(temporary, to, ec);
    if (ec) {
        // A separate code, so that removing the temporary file cannot overwrite the error thrown
        // below.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("copy", from, to, ec);
    }
}

// A move that replaces the destination in one step and also crosses file systems (a copy
// renamed into place, then the source removed), as the platform's file manager does: the
// temporary folder is often on another file system.
void moveOver(const fs::path& from, const fs::path& to) {
    // A source that cannot be synced is still moved: the rename alone is what it had before.
    (void)syncToDisk(from);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) {
        fs::permissions(to, kPrivateFile, ec);
        return;
    }
    // Only a move between file systems is turned into a copy here. Other errors go to the caller,
    // and the source is still in place.
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("move", from, to, ec);
    copyOver(from, to);
    // The recording is already stored at this point, so a source that cannot be removed does not
    // turn the move into a failure.
    fs::remove(from, ec);
}

// Whether both name one existing file: storing a stored file onto itself changes nothing.
bool sameFile(const fs::path& a, const fs::path& b) {
    // A missing file gives false, by the result or by the error code. That is the usual case for a
    // new id, whose destination does not exist yet.
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The size only feeds the operation record, so a failed query gives nothing instead of failing an
// operation that has already stored its file.
std::optional<std::int64_t> fileSize(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

}  // namespace

AudioStorageService::AudioStorageService(Options options)
    : options_(std::move(options)), logger_(applicationLogSubsystem(), "AudioStorage") {
    // uptime() and cleanupOldAudioFiles() use these two without a check, so nulls are replaced
    // before the object can be used.
    if (!options_.clock) options_.clock = rt::ContinuousClock::shared();
    if (!options_.now) options_.now = [] { return rt::Date::systemNow(); };
    ensureDirectory();
}

// Replaces the stored options only. A shared service that already exists was built from a copy and
// keeps its old settings.
void AudioStorageService::configureShared(Options options) {
    std::lock_guard lock(sharedMutex());
    sharedOptions() = std::move(options);
}

AudioStorageService& AudioStorageService::shared() {
    // Lives until the process ends.
    static AudioStorageService* service = [] {
        // The static's initialiser runs once, with concurrent callers waiting for it. The lock is
        // for configureShared(), which may be writing the options meanwhile.
        std::lock_guard lock(sharedMutex());
        return new AudioStorageService(sharedOptions());
    }();
    return *service;
}

std::optional<fs::path> AudioStorageService::dataDirectory(const std::string& applicationId) {
    if (applicationId.empty()) return std::nullopt;
    if (auto data = rt::xdgBaseFolder(rt::XdgBase::data)) return *data / applicationId;
    return std::nullopt;
}

std::optional<fs::path> AudioStorageService::privateDataDirectory(
    const std::string& applicationId) {
    auto folder = dataDirectory(applicationId);
    if (folder) makePrivateDirectory(*folder);  // opening the store decides when it fails
    return folder;
}

std::optional<fs::path> AudioStorageService::audioDirectory() const {
    // An empty path counts as no folder; joined with the recordings path it would give a relative
    // one, and files would land under the working directory.
    if (!options_.applicationSupportDirectory || options_.applicationSupportDirectory->empty())
        return std::nullopt;
    return *options_.applicationSupportDirectory / fs::path(recordingsPath);
}

void AudioStorageService::ensureDirectory() {
    auto dir = audioDirectory();
    if (!dir) {
        logger_.error("Failed to get audio directory path");
        return;
    }
    std::error_code ec;
    // A check that fails also returns false, so control goes on to the creation below, which logs
    // its own error.
    if (fs::exists(*dir, ec)) {
        // A folder left by an earlier version may be open to other users.
        fs::permissions(*dir, fs::perms::owner_all, ec);
        return;
    }
    if (!createPrivateDirectories(*dir, ec))
        logger_.error("Failed to create audio directory: " + ec.message());
    else
        logger_.info("Created audio storage directory");
}

rt::Instant AudioStorageService::uptime() const {
    return options_.clock->now();
}

// `start` must come from uptime(), since only the difference is used. A failure is logged however
// short it was; a success leaves a trace only from the slow threshold upwards. For example,
// 200,000,000 ns become 200 ms, which is over 150 and gives a log line and a breadcrumb, while 20
// ms give neither. An unknown size is reported as 0 bytes.
void AudioStorageService::recordOperation(const std::string& operation, const std::string& target,
                                          rt::Instant start, std::optional<std::int64_t> byteCount,
                                          const std::string* error) const {
    double elapsedMs = static_cast<double>((uptime() - start).count()) / 1'000'000.0;
    if (error) {
        logger_.error("Audio storage operation failed operation=" + operation + " target=" +
                      target + " elapsed=" + rt::text::durationText(elapsedMs / 1000) +
                      " error=" + *error);
        return;
    }
    if (elapsedMs < slowFileOperationThresholdMs) return;
    auto bytes = byteCount.value_or(0);
    logger_.error("Slow audio storage operation operation=" + operation + " target=" + target +
                  " elapsed=" + rt::text::durationText(elapsedMs / 1000) +
                  " bytes=" + std::to_string(bytes));
    // The callback runs on the thread of the storage operation, before that operation returns.
    if (options_.addBreadcrumb)
        options_.addBreadcrumb(StorageBreadcrumb{"warning",
                                                 "audio_storage",
                                                 "slow_audio_storage_operation",
                                                 {{"operation", operation},
                                                  {"target", target},
                                                  {"elapsedMs", formatFixed(elapsedMs, 1)},
                                                  {"byteCount", std::to_string(bytes)}}});
}

// "take.m4a" gives the id followed by ".m4a"; "take" and "take." both give ".wav". Only the last
// extension counts. The same id with another extension is another file, so it does not replace the
// first.
std::string AudioStorageService::storedFileName(const fs::path& source, const rt::Uuid& id) {
    auto extension = source.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    if (extension.empty()) extension = "wav";
    return id.uuidString() + "." + extension;
}

// Tries a move, then a copy, and returns the name if either works. After the copy the source stays
// where it was. A failed move is only logged; the operation record is written once, for the final
// outcome, and its time covers both attempts.
std::optional<std::string> AudioStorageService::persistAudio(const fs::path& source,
                                                             const rt::Uuid& id) {
    auto start = uptime();
    auto dir = audioDirectory();
    if (!dir) {
        logger_.error("Audio directory not available");
        return std::nullopt;
    }
    auto name = storedFileName(source, id);
    auto destination = *dir / name;

    // The comparison follows symbolic links, so a source that is a link to the stored file also
    // ends here. Renaming such a link over its own target would lose the recording.
    if (sameFile(source, destination)) {
        logger_.info("Audio persisted: " + name);
        return name;
    }

    std::string moveError;
    try {
        moveOver(source, destination);
        logger_.info("Audio persisted: " + name);
        // The size is read from the destination because the source is gone after the move.
        recordOperation("persistAudio.move", name, start, fileSize(destination), nullptr);
        return name;
    } catch (const fs::filesystem_error& e) {
        moveError = e.code().message();
    }

    logger_.error("Failed to persist audio: " + moveError);
    std::string copyError;
    try {
        // Can succeed where the move could not: a rename needs write access to the source's
        // folder, a copy only needs to read the file.
        copyOver(source, destination);
        logger_.info("Audio copied (fallback): " + name);
        recordOperation("persistAudio.copyFallback", name, start, fileSize(destination), nullptr);
        return name;
    } catch (const fs::filesystem_error& e) {
        copyError = e.code().message();
    }
    logger_.error("Failed to copy audio: " + copyError);
    recordOperation("persistAudio.copyFallback", name, start, std::nullopt, &copyError);
    return std::nullopt;
}

// The source is left untouched, as it belongs to the user's own files. Importing again with the
// same id and extension replaces the stored file as a whole.
std::optional<std::string> AudioStorageService::importAudio(const fs::path& source,
                                                            const rt::Uuid& id) {
    auto dir = audioDirectory();
    if (!dir) {
        logger_.error("Audio directory not available");
        return std::nullopt;
    }
    auto name = storedFileName(source, id);
    auto destination = *dir / name;
    if (!sameFile(source, destination)) {
        try {
            copyOver(source, destination);
        } catch (const fs::filesystem_error& e) {
            logger_.error("Failed to import audio: " + e.code().message());
            return std::nullopt;
        }
    }
    logger_.info("Audio imported: " + name);
    return name;
}

// A relative reference is joined to the folder and an absolute one is taken as it is; both then
// pass the same check. The result has its symbolic links resolved, so callers act on the target.
// The file need not exist.
std::optional<fs::path> AudioStorageService::confined(const std::string& reference) const {
    auto dir = audioDirectory();
    if (reference.empty() || !dir) return std::nullopt;
    fs::path given(reference);
    fs::path candidate = given.is_absolute() ? given : *dir / given;
    std::error_code ec;
    // The folder is made canonical as well. If the data folder is itself reached through a
    // symbolic link, resolved files would otherwise seem to lie outside it.
    auto base = fs::weakly_canonical(*dir, ec);
    if (ec) return std::nullopt;
    auto resolved = fs::weakly_canonical(candidate, ec);
    // This also refuses a reference such as ".", which names the folder itself, so deleteAudio()
    // cannot be pointed at it.
    if (ec || escapes(base, resolved)) {
        logger_.error("Refused an audio reference outside the recordings folder: " +
                      rt::privateValue(reference));
        return std::nullopt;
    }
    return resolved;
}

std::optional<fs::path> AudioStorageService::resolveAudioURL(const std::string& reference) const {
    auto path = confined(reference);
    if (!path) return std::nullopt;
    std::error_code ec;
    // A check that fails counts as a missing file.
    if (!fs::exists(*path, ec)) return std::nullopt;
    return path;
}

bool AudioStorageService::audioFileExists(const std::string& reference) const {
    return resolveAudioURL(reference).has_value();
}

// A reference that is refused or has no file is not a failure: it leaves a debug line and no
// operation record. A file that vanishes between the lookup and the removal counts as deleted,
// since remove() reports no error for it.
void AudioStorageService::deleteAudio(const std::string& reference) {
    auto start = uptime();
    auto path = resolveAudioURL(reference);
    if (!path) {
        logger_.debug("Audio file not found for deletion: " + rt::privateValue(reference));
        return;
    }
    auto name = path->filename().string();
    std::error_code ec;
    fs::remove(*path, ec);
    if (!ec) {
        logger_.info("Audio deleted: " + name);
        recordOperation("deleteAudio", name, start, std::nullopt, nullptr);
        return;
    }
    auto message = ec.message();
    logger_.error("Failed to delete audio: " + message);
    recordOperation("deleteAudio", name, start, std::nullopt, &message);
}

void AudioStorageService::cleanupOldAudioFiles(int days) {
    auto start = uptime();
    if (days <= 0) return;
    auto dir = audioDirectory();
    if (!dir) return;
    auto target = dir->filename().string();

    // The same wall-clock time `days` calendar days ago, in local time.
    double nowSeconds = options_.now().timeIntervalSince1970();
    double cutoff = nowSeconds;
    {
        auto whole = static_cast<std::time_t>(nowSeconds);
        std::tm local{};
        if (localtime_r(&whole, &local)) {
            // mktime() brings an out-of-range day back into the calendar: 3 March minus 5 days is
            // day -2, which becomes 26 February in a common year.
            local.tm_mday -= days;
            // Lets mktime() work out whether summer time applied on the earlier date. Keeping
            // today's flag could shift the cutoff by an hour across a clock change.
            local.tm_isdst = -1;
            std::time_t earlier = std::mktime(&local);
            if (earlier != static_cast<std::time_t>(-1))
                cutoff = static_cast<double>(earlier) + (nowSeconds - static_cast<double>(whole));
        }
    }

    int removed = 0;
    // The first failure ends the clean-up through `return fail(...)`. Entries removed before it
    // stay removed.
    auto fail = [&](const std::string& message) {
        logger_.error("Failed to cleanup old audio files: " + message);
        recordOperation("cleanupOldAudioFiles", target, start, std::nullopt, &message);
    };
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(ec.message());
        const auto& entry = it->path();
        if (isHidden(entry)) continue;
        struct stat st {};
        // lstat() judges a symbolic link by its own time, and remove_all() below removes the link,
        // not what it points to.
        if (::lstat(entry.c_str(), &st) != 0)
            return fail(std::error_code(errno, std::generic_category()).message());
        double modified =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        // An entry modified exactly at the cutoff stays. A subfolder is judged by its own
        // modification time and removed with its contents.
        if (modified < cutoff) {
            fs::remove_all(entry, ec);
            if (ec) return fail(ec.message());
            ++removed;
        }
    }
    // Needed besides the check in the loop: when increment() fails, the iterator becomes the end
    // iterator and the loop stops without running its body again.
    if (ec) return fail(ec.message());
    if (removed > 0) logger_.info("Cleaned up " + std::to_string(removed) + " old audio files");
    recordOperation("cleanupOldAudioFiles", target, start, std::nullopt, nullptr);
}

// Adds up regular files directly in the folder; subfolders and symbolic links add nothing. An
// error part-way gives 0, not the partial sum.
std::int64_t AudioStorageService::totalStorageSize() const {
    auto dir = audioDirectory();
    if (!dir) return 0;
    std::int64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (isHidden(it->path())) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) {
            ec = std::error_code(errno, std::generic_category());
            break;
        }
        if (S_ISREG(st.st_mode)) total += static_cast<std::int64_t>(st.st_size);
    }
    if (ec) {
        logger_.error("Failed to calculate storage size: " + ec.message());
        return 0;
    }
    return total;
}

// Counts visible entries of whatever type, so subfolders and links are included here although
// totalStorageSize() leaves them out. An error part-way gives 0.
int AudioStorageService::audioFileCount() const {
    auto dir = audioDirectory();
    if (!dir) return 0;
    int count = 0;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!isHidden(it->path())) ++count;
    return ec ? 0 : count;
}

}  // namespace velto

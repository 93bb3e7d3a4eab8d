#include "runtime/AtomicFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/Uuid.h"

namespace velto::rt {

namespace {

// 0, or the error that stopped the write.
int writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 && errno ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The file a plain write to `path` would change: the symbolic links at its end followed (the
// last one may dangle, as open() then makes its target). Renaming over the link itself would
// put a file in its place and leave the file it names as it was.
std::filesystem::path linkTarget(std::filesystem::path path, int& error) {
    // As many links as the kernel follows in one lookup.
    for (int hops = 0; hops <= 40; ++hops) {
        char target[PATH_MAX];
        const auto n = ::readlink(path.c_str(), target, sizeof target);
        // Not a link, or nothing there: the open or the rename reports what is wrong.
        if (n < 0) return path;
        if (static_cast<std::size_t>(n) == sizeof target) {
            error = ENAMETOOLONG;
            return path;
        }
        const std::filesystem::path next(std::string(target, static_cast<std::size_t>(n)));
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    error = ELOOP;
    return path;
}

// A short name beside `file`: the file's own name may already be as long as a name may be.
std::filesystem::path temporaryBeside(const std::filesystem::path& file) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto bytes = Uuid::random().bytes();
    std::string name = ".";
    for (std::size_t k = 0; k < 8; ++k) {
        name += digits[bytes[k] >> 4];
        name += digits[bytes[k] & 15];
    }
    return file.parent_path() / (name + ".tmp");
}

}  // namespace

std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    int error = 0;
    const auto file = linkTarget(path, error);
    if (error) return {error, std::generic_category()};
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        temporary = temporaryBeside(file);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return {errno, std::generic_category()};
    struct stat existing {};
    if (::stat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(fd, existing.st_mode & 07777) != 0)
        error = errno;
    if (!error) error = writeAll(fd, bytes);
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    if (error) ::unlink(temporary.c_str());
    return error ? std::error_code(error, std::generic_category()) : std::error_code();
}

}  // namespace velto::rt

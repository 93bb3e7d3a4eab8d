/*
 * Reads files only once they are known to be regular. One function looks by path alone, while the
 * class checks the descriptor it has opened, so its answer holds for the file it then reads. The
 * whole-file reader builds on that class and tests the limit against the opening size and again as
 * bytes arrive.
 */
#include "runtime/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velto::rt {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
    throw fs::filesystem_error(what, path, error);
}

std::error_code lastError() {
    return {errno, std::generic_category()};
}

}  // namespace

FileLook lookAtFile(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return {FileLook::Type::missing, 0};
    // A status that failed for another reason, such as a denied folder, also lands here as other.
    if (!fs::is_regular_file(status)) return {FileLook::Type::other, 0};
    const auto size = fs::file_size(path, ec);
    if (ec) return {FileLook::Type::other, 0};
    return {FileLook::Type::regular, size};
}

OpenRegularFile::OpenRegularFile(const fs::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0) fail("cannot open file", path, lastError());
    struct stat st {};
    const bool looked = ::fstat(fd_, &st) == 0;
    // Taken before close, which may overwrite errno.
    const auto error = looked ? std::make_error_code(std::errc::invalid_argument) : lastError();
    // The descriptor is closed by hand because a constructor that throws never runs its
    // destructor.
    if (!looked || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fail(looked ? "not a regular file" : "cannot read file", path, error);
    }
    size_ = static_cast<std::uintmax_t>(st.st_size);
}

OpenRegularFile::~OpenRegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one destructor closes the descriptor.
OpenRegularFile::OpenRegularFile(OpenRegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

std::size_t OpenRegularFile::readAt(void* into, std::size_t count, std::uintmax_t offset) const {
    auto* out = static_cast<char*>(into);
    std::size_t done = 0;
    while (done < count) {
        // pread leaves the file position alone. With count 10 and offset 4, a first read of 6
        // bytes makes the next ask for 4 at offset 10.
        const auto n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::string readRegularFile(const fs::path& path, std::uintmax_t maxBytes) {
    const OpenRegularFile file(path);
    const auto tooLarge = std::make_error_code(std::errc::file_too_large);
    if (file.size() > maxBytes) fail("cannot read file", path, tooLarge);
    std::string bytes;
    // Reserved only after the size check, so the allocation request stays within maxBytes.
    bytes.reserve(static_cast<std::size_t>(file.size()));
    char buffer[1 << 16];
    // Reads until end of file instead of trusting the size, which may have changed since opening.
    for (;;) {
        const auto n = ::read(file.descriptor(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read file", path, lastError());
        if (n == 0) return bytes;
        // Checked before appending: with a limit of 100 and 90 bytes held, a read of 20 throws.
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes)
            fail("cannot read file", path, tooLarge);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace velto::rt

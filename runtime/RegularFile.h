#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace velto::rt {

// Files that come from outside the application (a user's folders, a downloaded bundle) are read
// only when they are regular files of a bounded size: opening a FIFO waits for a writer, and a
// device (a link to /dev/zero) or an oversized file would be read without end.

// What stands at a path (through links), looked at without opening it.
struct FileLook {
    enum class Type { missing, regular, other };
    Type type = Type::missing;
    std::uintmax_t size = 0;  // regular files only
};
FileLook lookAtFile(const std::filesystem::path& path);

// A regular file open to read, for files read in part or mapped (a model's weights). The open
// never waits and the kind is checked on what was opened, so a FIFO or device put there after a
// look is refused all the same. Throws std::filesystem::filesystem_error: the system's error
// when the file cannot be opened, std::errc::invalid_argument when it is not a regular file.
class OpenRegularFile {
public:
    explicit OpenRegularFile(const std::filesystem::path& path);
    ~OpenRegularFile();
    OpenRegularFile(OpenRegularFile&& other) noexcept;
    OpenRegularFile& operator=(OpenRegularFile&&) = delete;
    OpenRegularFile(const OpenRegularFile&) = delete;
    OpenRegularFile& operator=(const OpenRegularFile&) = delete;

    int descriptor() const { return fd_; }
    // The size when it was opened.
    std::uintmax_t size() const { return size_; }
    // Reads up to `count` bytes from `offset` into `into`: fewer only at the end of the file or
    // on a read error.
    std::size_t readAt(void* into, std::size_t count, std::uintmax_t offset) const;

private:
    int fd_ = -1;
    std::uintmax_t size_ = 0;
};

// The whole file when it is a regular file holding at most `maxBytes`, opened as
// OpenRegularFile opens it. Throws std::filesystem::filesystem_error: the system's error when
// the file cannot be opened or read, std::errc::invalid_argument when it is not a regular file,
// std::errc::file_too_large when it holds more (it grew after it was looked at).
std::string readRegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

}  // namespace velto::rt

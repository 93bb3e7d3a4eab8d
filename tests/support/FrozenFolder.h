#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace velto::testing {

// Sets or clears the immutable attribute of a file or folder, where the file system keeps it:
// nothing may then write it, even root. Whether it was done.
inline bool setImmutable(const std::filesystem::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// A file made immutable: writes fail whoever the test runs as. Undone when it goes.
class ImmutableFile {
public:
    explicit ImmutableFile(std::filesystem::path file) : file_(std::move(file)), holds_(setImmutable(file_, true)) {}
    ~ImmutableFile() { setImmutable(file_, false); }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool holds() const { return holds_; }

private:
    std::filesystem::path file_;
    bool holds_;
};

// A folder nothing can be added to or removed from, whoever the test runs as: its permission
// bits stop an ordinary user, and the immutable attribute (where the file system keeps it) a
// process that overrides them. Undone when it goes.
class FrozenFolder {
public:
    explicit FrozenFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_exec);
        setImmutable(folder_, true);
        const auto probe = folder_ / "probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        holds_ = fd < 0;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
        }
    }
    ~FrozenFolder() {
        setImmutable(folder_, false);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    }
    FrozenFolder(const FrozenFolder&) = delete;
    FrozenFolder& operator=(const FrozenFolder&) = delete;
    // Whether it refuses a new file here.
    bool holds() const { return holds_; }

private:
    std::filesystem::path folder_;
    bool holds_ = false;
};

}  // namespace velto::testing

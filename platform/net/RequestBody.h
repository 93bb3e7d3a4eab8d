#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/RegularFile.h"

namespace velto::platform {

// A source of request-body bytes, read in order by the transfer.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Copies up to `capacity` bytes into `buffer` and returns how many; 0 at the end.
    // Throws (URLError cannotReadFile, or anything else) when the source fails.
    virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
};

// A file body's source, opened only when it is a regular file and never waiting on the open.
// Throws URLError: fileDoesNotExist when nothing is there, cannotReadFile otherwise (a FIFO,
// a device or a folder put there after its size was read).
rt::OpenRegularFile openBodyFile(const std::filesystem::path& path);
// The next bytes of such a file, 0 at its end. Throws URLError cannotReadFile.
std::size_t readBodyFile(const rt::OpenRegularFile& file, char* buffer, std::size_t capacity);

// The body of a request: none, bytes in memory, a file streamed from disk, or a stream made on
// demand. Files and streams are never loaded whole; a body is reopened from the start when a
// redirect (307/308) must send it again.
class RequestBody {
public:
    enum class Kind { none, data, file, stream };
    using Opener = std::function<std::unique_ptr<BodyReader>()>;

    RequestBody() = default;
    static RequestBody data(std::string bytes, std::optional<std::string> contentType = {});
    static RequestBody file(std::filesystem::path path,
                            std::optional<std::string> contentType = {});
    // `length` when known (sent with Content-Length), else the body goes out chunked.
    static RequestBody stream(Opener open, std::optional<std::int64_t> length,
                              std::optional<std::string> contentType = {});

    Kind kind() const { return kind_; }
    bool isNone() const { return kind_ == Kind::none; }
    // The byte count now (a file is measured at this call); nothing for an unsized stream.
    // Throws URLError(fileDoesNotExist) for a missing file.
    std::optional<std::int64_t> length() const;
    // Content-Type sent when the request does not set one.
    const std::optional<std::string>& contentType() const { return contentType_; }
    // A reader positioned at the first byte. Throws URLError for a file that cannot be opened.
    std::unique_ptr<BodyReader> open() const;

    const std::string& bytes() const { return bytes_; }
    const std::filesystem::path& filePath() const { return path_; }

private:
    Kind kind_ = Kind::none;
    std::string bytes_;
    std::filesystem::path path_;
    Opener opener_;
    std::optional<std::int64_t> streamLength_;
    std::optional<std::string> contentType_;
};

}  // namespace velto::platform

/*
 * Gives request bytes from memory, a file or a caller's stream one interface: a length and a
 * reader that starts at the first byte. The factories set kind_ together with the fields that kind
 * uses, and length() and open() branch on it. Files pass through openBodyFile and readBodyFile,
 * which turn system failures into URLError. Each open() makes an independent reader, so a body can
 * be sent more than once.
 */
#include "platform/net/RequestBody.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "platform/net/URLError.h"
#include "runtime/RegularFile.h"

namespace velto::platform {

namespace {

class StringReader final : public BodyReader {
public:
    // Views the body's bytes: the request outlives every reader the transfer opens.
    explicit StringReader(std::string_view s) : s_(s) {}
    std::size_t read(char* buffer, std::size_t capacity) override {
        // pos_ never passes the size, so the subtraction cannot wrap; at the end it gives 0, which
        // marks the end of the body.
        auto n = std::min(capacity, s_.size() - pos_);
        std::memcpy(buffer, s_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

class FileReader final : public BodyReader {
public:
    // Opening in the constructor makes RequestBody::open() itself throw for a bad file, before any
    // byte is read.
    explicit FileReader(const std::filesystem::path& path) : file_(openBodyFile(path)) {}
    std::size_t read(char* buffer, std::size_t capacity) override { return readBodyFile(file_, buffer, capacity); }

private:
    rt::OpenRegularFile file_;
};

}  // namespace

// A file named by the caller may have been replaced since its size was read: opening a FIFO
// would wait for a writer (for good, holding the transfer) and a device would be sent without
// end, so only a regular file is opened, never waiting.
rt::OpenRegularFile openBodyFile(const std::filesystem::path& path) {
    try {
        return rt::OpenRegularFile(path);
    } catch (const std::filesystem::filesystem_error& e) {
        // Only a missing path is told apart; every other filesystem error becomes cannotReadFile.
        throw URLError(e.code() == std::errc::no_such_file_or_directory
                           ? URLError::Kind::fileDoesNotExist
                           : URLError::Kind::cannotReadFile,
                       std::string(), e.code().message());
    }
}

std::size_t readBodyFile(const rt::OpenRegularFile& file, char* buffer, std::size_t capacity) {
    // A signal can interrupt the read before any data arrives; that is repeated rather than
    // reported. A short count is passed on as it is, since only 0 means the end.
    auto n = ::read(file.descriptor(), buffer, capacity);
    while (n < 0 && errno == EINTR) n = ::read(file.descriptor(), buffer, capacity);
    if (n < 0) throw URLError(URLError::Kind::cannotReadFile, std::string(), std::strerror(errno));
    return static_cast<std::size_t>(n);
}

RequestBody RequestBody::data(std::string bytes, std::optional<std::string> contentType) {
    RequestBody b;
    b.kind_ = Kind::data;
    b.bytes_ = std::move(bytes);
    b.contentType_ = std::move(contentType);
    return b;
}

RequestBody RequestBody::file(std::filesystem::path path, std::optional<std::string> contentType) {
    RequestBody b;
    b.kind_ = Kind::file;
    b.path_ = std::move(path);
    b.contentType_ = std::move(contentType);
    return b;
}

RequestBody RequestBody::stream(Opener open, std::optional<std::int64_t> length,
                                std::optional<std::string> contentType) {
    RequestBody b;
    b.kind_ = Kind::stream;
    b.opener_ = std::move(open);
    // An empty length means unknown, which differs from 0, a stream known to be empty.
    b.streamLength_ = length;
    b.contentType_ = std::move(contentType);
    return b;
}

// No body has the known length 0, while an unsized stream has no length at all. A file is measured
// again on each call, so two calls can differ.
std::optional<std::int64_t> RequestBody::length() const {
    switch (kind_) {
        case Kind::none:
            return 0;
        case Kind::data:
            return static_cast<std::int64_t>(bytes_.size());
        case Kind::file: {
            std::error_code ec;
            auto size = std::filesystem::file_size(path_, ec);
            if (ec)
                throw URLError(std::filesystem::exists(path_) ? URLError::Kind::cannotReadFile
                                                              : URLError::Kind::fileDoesNotExist,
                               std::string(), ec.message());
            return static_cast<std::int64_t>(size);
        }
        case Kind::stream:
            return streamLength_;
    }
    return std::nullopt;
}

std::unique_ptr<BodyReader> RequestBody::open() const {
    switch (kind_) {
        case Kind::none:
            return std::make_unique<StringReader>(std::string_view());
        case Kind::data:
            // The reader only views bytes_, so this object must stay alive and unchanged while it
            // is in use.
            return std::make_unique<StringReader>(bytes_);
        case Kind::file:
            return std::make_unique<FileReader>(path_);
        case Kind::stream:
            // The opener must return a fresh reader each time, or a body sent again would not
            // start at its first byte.
            return opener_();
    }
    return nullptr;
}

}  // namespace velto::platform

#include "platform/net/RequestBody.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/net/URLError.h"

namespace velto::platform {

namespace {

class StringReader final : public BodyReader {
public:
    // Views the body's bytes: the request outlives every reader the transfer opens.
    explicit StringReader(std::string_view s) : s_(s) {}
    std::size_t read(char* buffer, std::size_t capacity) override {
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
    explicit FileReader(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "rb")) {
        if (!file_)
            throw URLError(
                errno == ENOENT ? URLError::Kind::fileDoesNotExist : URLError::Kind::cannotReadFile,
                std::string(), std::strerror(errno));
    }
    ~FileReader() override { std::fclose(file_); }
    std::size_t read(char* buffer, std::size_t capacity) override {
        auto n = std::fread(buffer, 1, capacity, file_);
        if (n == 0 && std::ferror(file_)) throw URLError(URLError::Kind::cannotReadFile);
        return n;
    }

private:
    std::FILE* file_;
};

}  // namespace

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
    b.streamLength_ = length;
    b.contentType_ = std::move(contentType);
    return b;
}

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
            return std::make_unique<StringReader>(bytes_);
        case Kind::file:
            return std::make_unique<FileReader>(path_);
        case Kind::stream:
            return opener_();
    }
    return nullptr;
}

}  // namespace velto::platform

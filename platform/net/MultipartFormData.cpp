/*
 * Encodes form fields, in-memory data and files as one multipart body that is produced while it is
 * being read. The add methods finish each part's header text at once; body() then flattens the
 * parts into a list of segments, adds up their sizes and hands RequestBody an opener. Each call of
 * the opener makes a MultipartReader that walks the segments in order, opening a file only when it
 * reaches it. The boundary is set at construction and must stay the same, since it is already
 * written into the stored headers.
 */
#include "platform/net/MultipartFormData.h"

#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "platform/net/RequestBody.h"
#include "platform/net/URLError.h"

namespace velto::platform {

namespace {

// Quotes a name for Content-Disposition; quotes and line breaks are escaped as HTML forms do.
std::string quotedName(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out + "\"";
}

// Drops CR and LF so that the text stays on its own header line and cannot start another header or
// end the header block early.
std::string sanitizedContentType(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// 32 random hex digits, 4 bits each, make a match with the content of a part very unlikely. With
// the 15 character prefix the boundary has 47 characters, within the 70 that multipart allows.
std::string randomBoundary() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "velto-boundary-";
    for (int i = 0; i < 32; ++i) out += hex[rd() & 15];
    return out;
}

// One run of the encoded body: the file's content when file is set, else bytes.
struct Segment {
    std::string bytes;
    std::optional<std::filesystem::path> file;
};

class MultipartReader final : public BodyReader {
public:
    explicit MultipartReader(std::vector<Segment> segments) : segments_(std::move(segments)) {}
    // Returns bytes from one segment at a time, so a result shorter than capacity does not mean
    // the end. Empty segments, such as an empty field value, are passed over by the loop, because
    // returning 0 for them would end the body too early.
    std::size_t read(char* buffer, std::size_t capacity) override {
        while (index_ < segments_.size()) {
            auto& seg = segments_[index_];
            if (seg.file) {
                if (!file_) {
                    try {
                        file_.emplace(openBodyFile(*seg.file));
                    } catch (const URLError&) {
                        // The file was there when body() measured it, so a failure now, even a
                        // missing file, is reported as a read error.
                        throw URLError(URLError::Kind::cannotReadFile);
                    }
                }
                if (auto n = readBodyFile(*file_, buffer, capacity); n > 0) return n;
                // Closes this file's turn; a set file_ would otherwise be taken for the next file
                // segment's.
                file_.reset();
            } else if (offset_ < seg.bytes.size()) {
                auto n = std::min(capacity, seg.bytes.size() - offset_);
                std::memcpy(buffer, seg.bytes.data() + offset_, n);
                offset_ += n;
                return n;
            }
            ++index_;
            offset_ = 0;
        }
        return 0;
    }

private:
    std::vector<Segment> segments_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
    std::optional<rt::OpenRegularFile> file_;
};

}  // namespace

MultipartFormData::MultipartFormData() : boundary_(randomBoundary()) {}
MultipartFormData::MultipartFormData(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartFormData::addField(std::string name, std::string value) {
    // Parts go out in the order of the add calls, and a repeated name gives a further part rather
    // than replacing one.
    Part p;
    p.header = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quotedName(name) +
               "\r\n\r\n";
    p.bytes = std::move(value);
    parts_.push_back(std::move(p));
}

void MultipartFormData::addFile(std::string name, std::string fileName, std::string contentType,
                                std::filesystem::path path) {
    Part p;
    p.header = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quotedName(name) +
               "; filename=" + quotedName(fileName) +
               "\r\nContent-Type: " + sanitizedContentType(contentType) + "\r\n\r\n";
    // Only the path is kept here; the disk is first touched in body().
    p.file = std::move(path);
    parts_.push_back(std::move(p));
}

void MultipartFormData::addData(std::string name, std::string fileName, std::string contentType,
                                std::string bytes) {
    Part p;
    p.header = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quotedName(name) +
               "; filename=" + quotedName(fileName) +
               "\r\nContent-Type: " + sanitizedContentType(contentType) + "\r\n\r\n";
    p.bytes = std::move(bytes);
    parts_.push_back(std::move(p));
}

std::string MultipartFormData::contentType() const {
    return "multipart/form-data; boundary=" + boundary_;
}

RequestBody MultipartFormData::body() const {
    std::vector<Segment> segments;
    for (const auto& p : parts_) {
        segments.push_back({p.header, std::nullopt});
        if (p.file)
            segments.push_back({{}, p.file});
        else
            segments.push_back({p.bytes, std::nullopt});
        // This line break belongs to the delimiter that follows, not to the part's content.
        segments.push_back({"\r\n", std::nullopt});
    }
    // The closing delimiter has two more dashes. With boundary X, one field a=b takes 49 bytes of
    // header, 1 of value, 2 of line break and 7 here, 59 in all.
    segments.push_back({"--" + boundary_ + "--\r\n", std::nullopt});

    // Sized once when the body is built: a file that changes size afterwards fails the upload.
    std::int64_t length = 0;
    for (const auto& s : segments) {
        if (s.file) {
            std::error_code ec;
            auto size = std::filesystem::file_size(*s.file, ec);
            if (ec) throw URLError(URLError::Kind::fileDoesNotExist, std::string(), ec.message());
            length += static_cast<std::int64_t>(size);
        } else {
            length += static_cast<std::int64_t>(s.bytes.size());
        }
    }
    // The opener may run several times, so the segments are shared unchanged and each reader gets
    // a copy with a position of its own. The body no longer depends on this object; parts added
    // later do not reach it.
    auto shared = std::make_shared<const std::vector<Segment>>(std::move(segments));
    return RequestBody::stream([shared] { return std::make_unique<MultipartReader>(*shared); },
                               length, contentType());
}

}  // namespace velto::platform

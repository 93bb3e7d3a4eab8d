#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/RequestBody.h"

namespace velto::platform {

// A multipart/form-data body (RFC 7578) built from fields and files. Files are streamed from
// disk when the body is sent; the Content-Length is known up front.
class MultipartFormData {
public:
    // A random boundary.
    MultipartFormData();
    explicit MultipartFormData(std::string boundary);

    void addField(std::string name, std::string value);
    void addFile(std::string name, std::string fileName, std::string contentType,
                 std::filesystem::path path);
    void addData(std::string name, std::string fileName, std::string contentType,
                 std::string bytes);

    const std::string& boundary() const { return boundary_; }
    // "multipart/form-data; boundary=<boundary>"
    std::string contentType() const;
    // The encoded body, sized now: a file that changes size before it is sent fails the upload.
    // Throws URLError(fileDoesNotExist) for a missing file.
    RequestBody body() const;

private:
    struct Part {
        std::string header;  // boundary line and part headers, ending with an empty line
        std::string bytes;
        std::optional<std::filesystem::path> file;
    };
    std::string boundary_;
    std::vector<Part> parts_;
};

}  // namespace velto::platform

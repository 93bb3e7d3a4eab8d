#pragma once

#include <string>

#include "runtime/Error.h"

namespace velto::platform {

// A failed transfer. The description is a fixed text per kind; it never carries header values,
// cookies or credentials. `failingURL` has no user information, query or fragment; `detail`
// is the transport's technical message (for logs).
class URLError : public rt::Error {
public:
    enum class Kind {
        unknown,
        cancelled,  // the session was invalidated; a cancelled task throws rt::CancellationError
        badURL,
        unsupportedURL,
        invalidRequest,
        timedOut,
        cannotFindHost,
        cannotConnectToHost,
        cannotConnectToProxy,
        networkConnectionLost,
        secureConnectionFailed,
        serverCertificateUntrusted,
        httpTooManyRedirects,
        badServerResponse,
        dataLengthExceedsMaximum,
        fileDoesNotExist,
        cannotReadFile,
        cannotWriteToFile,
    };

    explicit URLError(Kind kind, std::string failingURL = {}, std::string detail = {})
        : kind_(kind), failingURL_(std::move(failingURL)), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    const std::string& failingURL() const { return failingURL_; }
    const std::string& detail() const { return detail_; }
    std::string description() const override { return text(kind_); }

    static std::string text(Kind kind);

private:
    Kind kind_;
    std::string failingURL_;
    std::string detail_;
};

}  // namespace velto::platform

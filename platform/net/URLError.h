#pragma once

#include <string>

#include "runtime/KindError.h"

namespace velto::platform {

// A failed transfer. The description is a fixed text per kind (a body that could not be written
// adds the system's reason, such as a full disk); it never carries header values, cookies or
// credentials. `failingURL` has no user information, query or fragment; `detail` is the
// transport's technical message (for logs), for cannotWriteToFile the system's reason.
struct URLErrorCases;
using URLError = rt::KindError<URLErrorCases>;
struct URLErrorCases {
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

    std::string describe(Kind kind) const;
    static std::string text(Kind kind);

    std::string failingURL;
    std::string detail;
};

}  // namespace velto::platform

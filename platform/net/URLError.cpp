/*
 * Turns a kind of network failure into the English sentence that describes it. describe() handles
 * the one case whose wording depends on the instance, a failed file write with a known reason, and
 * hands the rest to the static text(), which maps each kind to a fixed sentence. Neither reads
 * failingURL, so the address stays out of the description.
 */
#include "platform/net/URLError.h"

namespace velto::platform {

// With the detail "disk full", a cannotWriteToFile error ends in "to a file: disk full."; with an
// empty detail it gets the fixed sentence. The detail of other kinds is left out.
std::string URLErrorCases::describe(Kind kind) const {
    // The reason tells a full disk from a folder that cannot be written.
    if (kind == Kind::cannotWriteToFile && !detail.empty())
        return "The downloaded data could not be written to a file: " + detail + ".";
    return text(kind);
}

std::string URLErrorCases::text(Kind kind) {
    switch (kind) {
        case Kind::unknown:
            return "An unknown network error occurred.";
        case Kind::cancelled:
            return "The request was cancelled.";
        case Kind::badURL:
            return "The URL is not valid.";
        case Kind::unsupportedURL:
            return "The URL's scheme is not supported.";
        case Kind::invalidRequest:
            return "The request has an invalid header field.";
        case Kind::timedOut:
            return "The request timed out.";
        case Kind::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case Kind::cannotConnectToHost:
            return "Could not connect to the server.";
        case Kind::cannotConnectToProxy:
            return "Could not connect to the proxy server.";
        case Kind::networkConnectionLost:
            return "The network connection was lost.";
        case Kind::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be "
                   "made.";
        case Kind::serverCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case Kind::httpTooManyRedirects:
            return "Too many HTTP redirects.";
        case Kind::badServerResponse:
            return "The server returned a bad response.";
        case Kind::dataLengthExceedsMaximum:
            return "The response exceeds the maximum allowed size.";
        case Kind::fileDoesNotExist:
            return "The file to upload does not exist.";
        case Kind::cannotReadFile:
            return "The file to upload could not be read.";
        case Kind::cannotWriteToFile:
            return "The downloaded data could not be written to a file.";
    }
    // Reached only by a value outside the enumerators, since each of them returns above. The
    // switch has no default, so a compiler can warn when a new kind lacks its sentence.
    return "An unknown network error occurred.";
}

}  // namespace velto::platform

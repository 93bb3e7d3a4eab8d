/*
 * Fetches an asset over a URL session and puts it at its destination, either from a body held in
 * memory or from a file the session downloaded. Both routes check the status before a handler sees
 * the body, and both default handlers finish with a rename from the destination's own folder, so
 * readers do not meet a half-written file. A separate call returns a body without storing it.
 */
#include "Sonaro/Shared/Download/AssetDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/Logger.h"

namespace sonaro {

namespace fs = std::filesystem;
using velto::platform::URL;
using velto::platform::URLRequest;
using velto::platform::URLSession;

namespace {

int statusOf(const velto::platform::HTTPURLResponse& response) {
    return response.statusCode;
}

// Used on failure paths, where the error_code overload keeps a failed removal from replacing the
// error being reported. A file that is already gone is no error.
void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

// An empty handler is replaced here, and likewise in file(), so ensure can call the stored
// function without testing it.
AssetDownloader::TransferMode AssetDownloader::TransferMode::data(DataHandler handler) {
    if (!handler)
        handler = [](const std::string& body, const fs::path& destination) {
            writeAtomically(body, destination);
        };
    return TransferMode(std::move(handler));
}

AssetDownloader::TransferMode AssetDownloader::TransferMode::file(FileHandler handler) {
    if (!handler)
        handler = [](const fs::path& temporary, const fs::path& destination) {
            moveIntoPlace(temporary, destination);
        };
    return TransferMode(std::move(handler));
}

void AssetDownloader::moveIntoPlace(const fs::path& temporary, const fs::path& destination) {
    // A folder in the way stays: it may hold what was just fetched into it.
    std::error_code ec;
    fs::rename(temporary, destination, ec);
    if (ec)
        throw fs::filesystem_error("Cannot move the downloaded file into place", temporary,
                                   destination, ec);
}

void AssetDownloader::writeAtomically(const std::string& bytes, const fs::path& destination) {
    auto folder = destination.parent_path();
    if (folder.empty()) folder = ".";
    // For models/vocab.txt the pattern is models/.vocab.txt.XXXXXX. mkstemp overwrites the six X's
    // in place, so name afterwards holds the real path used for the rename and the removals.
    // Staying in the destination's folder keeps the rename within one directory.
    std::string name = (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw fs::filesystem_error("Cannot write the asset", destination,
                                   std::error_code(errno, std::generic_category()));
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        auto n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved first because close and the removal may change it.
            std::error_code ec(errno, std::generic_category());
            ::close(fd);
            removeQuietly(name);
            throw fs::filesystem_error("Cannot write the asset", destination, ec);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::error_code ec(errno, std::generic_category());
        removeQuietly(name);
        throw fs::filesystem_error("Cannot write the asset", destination, ec);
    }
    // moveIntoPlace leaves the temporary file to its caller when it fails, so it is removed here
    // before the error goes on.
    try {
        moveIntoPlace(name, destination);
    } catch (...) {
        removeQuietly(name);
        throw;
    }
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, URLSession& session,
                                 const AppLogger& logger) {
    const auto& destination = descriptor.destinationURL;
    std::error_code ec;
    // symlink_status examines the name itself and not what a link points to, so a link counts as
    // present even when its target is missing. Contents are not checked either.
    if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination, ec)))
        return destination;

    const auto folder = destination.parent_path();
    // Must come before the transfer, since both default routes create their temporary file in this
    // folder.
    if (!folder.empty()) fs::create_directories(folder);
    logger.info("Downloading " + descriptor.description + "\xE2\x80\xA6");

    URLRequest request(descriptor.remoteURL);
    if (const auto* handler = descriptor.transferMode.dataHandler()) {
        auto result = session.data(request);
        const int status = statusOf(result.response);
        // Any status from 200 to 299 is accepted. Throwing before the handler runs keeps an error
        // page, such as the body of a 404, from being stored as the asset.
        if (status < 200 || status > 299)
            throw Error::invalidResponse(descriptor.description, status);
        (*handler)(result.data, destination);
    } else {
        velto::platform::TransferOptions options;
        // Downloading beside the destination lets the default handler finish with a rename, which
        // cannot cross file systems.
        options.temporaryDirectory = folder.empty() ? fs::path(".") : folder;
        auto result = session.download(request, options);
        const int status = statusOf(result.response);
        if (status < 200 || status > 299) {
            // In this mode the body of a rejected response is already on disk, so it has to be
            // deleted before throwing.
            removeQuietly(result.location);
            throw Error::invalidResponse(descriptor.description, status);
        }
        // The downloaded file is removed whether the handler throws or returns. After the default
        // handler's rename the old name no longer exists, and the removal does nothing.
        try {
            (*descriptor.transferMode.fileHandler())(result.location, destination);
        } catch (...) {
            removeQuietly(result.location);
            throw;
        }
        removeQuietly(result.location);  // a handler that copied leaves it behind
    }
    logger.info("Cached " + descriptor.description + " at " +
                velto::rt::privateValue(destination.string()));
    return destination;
}

std::string AssetDownloader::fetchData(const URL& url, const std::string& description,
                                       URLSession& session, const AppLogger& logger) {
    // The URL is logged in its redacted form, and the destination path in ensure is likewise
    // passed through privateValue.
    logger.debug("Fetching " + description + " from " + url.redactedString());
    auto result = session.data(URLRequest(url));
    const int status = statusOf(result.response);
    if (status < 200 || status > 299) throw Error::invalidResponse(description, status);
    // A member of a local object is not moved automatically on return, so std::move avoids copying
    // the whole body.
    return std::move(result.data);
}

}  // namespace sonaro

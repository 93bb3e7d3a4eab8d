/*
 * Locates a file inside a model bundle and reads or opens it, wording each failure with a short
 * name made of the bundle folder and the relative path instead of the full location. read() and
 * open() first look at the file to give a precise reason, then translate filesystem errors from
 * the access itself.
 */
#include "platform/ml/MLBundleFile.h"

#include <cstdint>
#include <system_error>

namespace velto::platform::ml {

namespace fs = std::filesystem;

namespace {

// The bundle folder's own name, also when its path ends in a separator.
fs::path folderName(const fs::path& bundle) {
    // For "/m/Foo/" the normal form still ends in a separator and has no filename, so the parent
    // path "/m/Foo" supplies "Foo".
    auto normal = bundle.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    return normal.filename();
}

}  // namespace

std::string bundleName(const fs::path& bundle) {
    return folderName(bundle).string();
}

std::string describeBytes(std::int64_t bytes) {
    constexpr std::int64_t mib = std::int64_t{1} << 20;
    // The maximum value stands for a count that went out of range, so no figure is printed.
    // Otherwise whole MiB are rounded down: 5767168 bytes (5.5 MiB) reads "5 MiB".
    if (bytes >= INT64_MAX) return "more bytes than can be counted";
    if (bytes < mib) return std::to_string(bytes) + " bytes";
    return std::to_string(bytes / mib) + " MiB";
}

// relative must not be absolute, since joining an absolute path would discard the bundle part.
MLBundleFile::MLBundleFile(const fs::path& bundle, const fs::path& relative)
    : path(bundle / relative), name((folderName(bundle) / relative).generic_string()) {}

// An empty result means that the file is regular.
std::string MLBundleFile::problem(const rt::FileLook& found) const {
    switch (found.type) {
        case rt::FileLook::Type::missing:
            return name + " is missing";
        case rt::FileLook::Type::other:
            return name + " is not a regular file";
        case rt::FileLook::Type::regular:
            break;
    }
    return {};
}

std::string MLBundleFile::read(std::uintmax_t maxBytes) const {
    const auto found = look();
    if (found.type != rt::FileLook::Type::regular) throw Error(problem(found));
    // The file may change after look(), so the errors of the read itself need their own wording.
    try {
        return rt::readRegularFile(path, maxBytes);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::file_too_large)
            throw Error(name + " is larger than " +
                        describeBytes(static_cast<std::int64_t>(maxBytes)));
        if (e.code() == std::errc::invalid_argument) throw Error(name + " is not a regular file");
        throw Error(name + " cannot be read");
    }
}

rt::OpenRegularFile MLBundleFile::open() const {
    const auto found = look();
    if (found.type != rt::FileLook::Type::regular) throw Error(problem(found));
    try {
        // Constructed inside the try block so that a failure to open is translated too. Unlike
        // read(), no size limit applies here.
        return rt::OpenRegularFile(path);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::invalid_argument) throw Error(name + " is not a regular file");
        throw Error(name + " cannot be read");
    }
}

}  // namespace velto::platform::ml

/*
 * Builds the errors of the defaults layer and words them for people. The factories fill in the
 * path, name and reason that suit their kind and leave the others empty; `describe` later picks
 * the sentence for the kind and inserts those fields. Names and keys go through `printable` first,
 * while paths and reasons are inserted as they are.
 */
#include "platform/defaults/DefaultsError.h"

namespace velto::platform {
namespace {

// Names come from code, but a refused one may hold anything; keep the message one readable line.
std::string printable(const std::string& s) {
    std::string out;
    for (char c : s) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
        // would be taken for control characters; this way they pass through unchanged.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            // The high half comes first: a line feed, 0x0a, becomes a backslash followed by x0a.
            out += hex[u >> 4];
            out += hex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

DefaultsError DefaultsErrorCases::invalidName(std::string name) {
    return DefaultsError(Kind::invalidName, std::filesystem::path(), std::move(name));
}
DefaultsError DefaultsErrorCases::folderUnavailable(std::filesystem::path folder,
                                                    std::string reason) {
    return DefaultsError(Kind::folderUnavailable, std::move(folder), std::string(),
                         std::move(reason));
}
DefaultsError DefaultsErrorCases::openFailed(std::filesystem::path file, std::string reason) {
    return DefaultsError(Kind::openFailed, std::move(file), std::string(), std::move(reason));
}
// `file` may also be one of the database's companion files, when that is what could not be moved.
DefaultsError DefaultsErrorCases::recoveryFailed(std::filesystem::path file, std::string reason) {
    return DefaultsError(Kind::recoveryFailed, std::move(file), std::string(), std::move(reason));
}
DefaultsError DefaultsErrorCases::readFailed(std::filesystem::path file, std::string reason) {
    return DefaultsError(Kind::readFailed, std::move(file), std::string(), std::move(reason));
}
DefaultsError DefaultsErrorCases::writeFailed(std::filesystem::path file, std::string reason) {
    return DefaultsError(Kind::writeFailed, std::move(file), std::string(), std::move(reason));
}
// The key travels in the `name` field, which `invalidName` uses for the refused name.
DefaultsError DefaultsErrorCases::invalidValue(std::filesystem::path file, std::string key,
                                               std::string reason) {
    return DefaultsError(Kind::invalidValue, std::move(file), std::move(key), std::move(reason));
}

// The sentences add their own full stop after the reason, so a reason should come without one.
std::string DefaultsErrorCases::describe(Kind kind) const {
    const std::string file = path.string();
    switch (kind) {
        // This wording repeats the rules of `checkName` in UserDefaults.cpp; change the two
        // together.
        case Kind::invalidName:
            return "The defaults name \"" + printable(name) +
                   "\" is not allowed: a name must not be empty, start with \".\", or contain "
                   "\"/\", \"..\" or a NUL character.";
        case Kind::folderUnavailable:
            return "Could not create the defaults folder \"" + file + "\": " + reason + ".";
        case Kind::openFailed:
            return "Could not open the defaults file \"" + file + "\": " + reason + ".";
        case Kind::recoveryFailed:
            return "The defaults file \"" + file +
                   "\" is corrupt and could not be moved aside: " + reason + ".";
        case Kind::readFailed:
            return "Could not read from the defaults file \"" + file + "\": " + reason + ".";
        case Kind::writeFailed:
            return "Could not write to the defaults file \"" + file + "\": " + reason + ".";
        case Kind::invalidValue:
            return "Could not store \"" + printable(name) + "\" in the defaults file \"" + file +
                   "\": " + reason + ".";
    }
    // The switch has no default, so a compiler can warn about an unhandled kind; this line serves
    // values outside the enum.
    return "Unknown defaults error.";
}

}  // namespace velto::platform

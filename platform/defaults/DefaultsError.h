#pragma once

#include <filesystem>
#include <string>

#include "runtime/KindError.h"

namespace velto::platform {

// Why the defaults layer could not do what it was asked. The description names the file or
// folder involved so a user (or a support request) can find it.
struct DefaultsErrorCases;
using DefaultsError = rt::KindError<DefaultsErrorCases>;
struct DefaultsErrorCases {
    enum class Kind {
        invalidName,        // a domain or suite name that would leave the defaults folder
        folderUnavailable,  // the defaults folder could not be created
        openFailed,         // the defaults file could not be opened or created
        recoveryFailed,     // a corrupt file could not be moved aside
        readFailed,
        writeFailed,
        invalidValue,  // a value that cannot be stored (a string array that is not UTF-8)
    };

    static DefaultsError invalidName(std::string name);
    static DefaultsError folderUnavailable(std::filesystem::path folder, std::string reason);
    static DefaultsError openFailed(std::filesystem::path file, std::string reason);
    static DefaultsError recoveryFailed(std::filesystem::path file, std::string reason);
    static DefaultsError readFailed(std::filesystem::path file, std::string reason);
    static DefaultsError writeFailed(std::filesystem::path file, std::string reason);
    static DefaultsError invalidValue(std::filesystem::path file, std::string key,
                                      std::string reason);

    std::string describe(Kind kind) const;

    // The file or folder concerned (empty for invalidName).
    std::filesystem::path path;
    // The refused name (invalidName) or the key (invalidValue).
    std::string name;
    std::string reason;
};

}  // namespace velto::platform

#pragma once

#include <filesystem>
#include <string>

#include "runtime/Error.h"

namespace velto::platform {

// Why the defaults layer could not do what it was asked. The description names the file or
// folder involved so a user (or a support request) can find it.
class DefaultsError : public rt::Error {
public:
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

    Kind kind() const { return kind_; }
    // The file or folder concerned (empty for invalidName).
    const std::filesystem::path& path() const { return path_; }
    // The refused name (invalidName) or the key (invalidValue).
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }

    std::string description() const override;

private:
    DefaultsError(Kind kind, std::filesystem::path path, std::string name, std::string reason)
        : kind_(kind), path_(std::move(path)), name_(std::move(name)), reason_(std::move(reason)) {}

    Kind kind_;
    std::filesystem::path path_;
    std::string name_;
    std::string reason_;
};

}  // namespace velto::platform

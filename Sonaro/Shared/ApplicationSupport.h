#pragma once

#include <filesystem>
#include <optional>

namespace sonaro {

// The user's home folder: $HOME, else the password database's entry; nothing when neither
// gives an absolute path.
std::optional<std::filesystem::path> userHomeDirectory();

// Where the package keeps its data (the counterpart of the user's Application Support
// folder): $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::filesystem::path> userApplicationSupportDirectory();

// The speech package's cache folder ("sonaro" in $XDG_CACHE_HOME when it is an absolute path,
// else in ~/.cache), where speech synthesis keeps its models; not created here.
std::optional<std::filesystem::path> userCacheDirectory();

// The folder that holds a model variant's folder ("a/b/" names the folder "b" as well).
std::filesystem::path modelsRootOf(const std::filesystem::path& variantDirectory);

}  // namespace sonaro

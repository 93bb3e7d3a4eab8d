#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/persistence/ModelContainer.h"

namespace velto {

// The application's store ("Velto.store": history items, vocabulary, custom modes and their
// pending operations, schema 1.0.0).
struct ApplicationContainer {
    platform::persistence::ModelContainer container;
    // Where a store that could not be opened was moved; the container is then a fresh one.
    std::optional<std::filesystem::path> movedAside;
    std::string openError;

    // Opens the store file; one that cannot be opened is moved aside (with its journal files)
    // and a fresh store takes its place, so a damaged file never stops the application and is
    // kept for recovery. Throws only when not even a fresh store can be made.
    static ApplicationContainer open(const std::filesystem::path& file);
    // "Velto.store" in the running build's private data folder (the temporary folder when there
    // is none).
    static std::filesystem::path defaultFile();
};

}  // namespace velto

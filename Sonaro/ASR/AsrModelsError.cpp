/*
 * Builds the errors raised around model sets and turns them into readable text. Each factory fixes
 * the kind and fills just the fields that kind uses; describe later picks its wording by kind and
 * reads those same fields, so a new kind needs a change on both sides.
 */
#include "Sonaro/ASR/AsrModelsError.h"

namespace sonaro {

AsrModelsError AsrModelsErrorCases::modelNotFound(std::string name,
                                                  std::filesystem::path location) {
    AsrModelsError e(Kind::modelNotFound);
    e.name = std::move(name);
    e.location = std::move(location);
    return e;
}

AsrModelsError AsrModelsErrorCases::downloadFailed(std::string message) {
    AsrModelsError e(Kind::downloadFailed);
    e.message = std::move(message);
    return e;
}

AsrModelsError AsrModelsErrorCases::loadingFailed(std::string message) {
    AsrModelsError e(Kind::loadingFailed);
    e.message = std::move(message);
    return e;
}

AsrModelsError AsrModelsErrorCases::modelCompilationFailed(std::string message) {
    AsrModelsError e(Kind::modelCompilationFailed);
    e.message = std::move(message);
    return e;
}

// The switch has no default, which lets a compiler warn about an unhandled kind; a value outside
// the enum ends in the empty string below.
std::string AsrModelsErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::modelNotFound:
            return "ASR model '" + name + "' not found at: " + location.string();
        case Kind::downloadFailed:
            return "Failed to download ASR models: " + message;
        case Kind::loadingFailed:
            return "Failed to load ASR models: " + message;
        case Kind::modelCompilationFailed:
            return "Failed to compile ASR models: " + message +
                   ". Try deleting the models and re-downloading.";
    }
    return {};
}

}  // namespace sonaro

#include "Sonaro/ASR/AsrModelsError.h"

namespace sonaro {

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path location) {
    AsrModelsError e(Kind::modelNotFound);
    e.name = std::move(name);
    e.location = std::move(location);
    return e;
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    AsrModelsError e(Kind::downloadFailed);
    e.message = std::move(message);
    return e;
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    AsrModelsError e(Kind::loadingFailed);
    e.message = std::move(message);
    return e;
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    AsrModelsError e(Kind::modelCompilationFailed);
    e.message = std::move(message);
    return e;
}

std::string AsrModelsError::errorDescription() const {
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

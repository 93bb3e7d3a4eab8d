#pragma once

#include <filesystem>
#include <string>

#include "runtime/Error.h"

namespace sonaro {

// Failures to find, fetch, load or compile a recogniser's model set (also raised by the CTC
// models of vocabulary boosting).
class AsrModelsError : public velto::rt::Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    std::string description() const override { return errorDescription(); }
    std::string errorDescription() const;

    Kind kind;
    std::string name;                // modelNotFound
    std::filesystem::path location;  // modelNotFound
    std::string message;             // the other cases

private:
    explicit AsrModelsError(Kind kind) : kind(kind) {}
};

}  // namespace sonaro

#pragma once

#include <filesystem>
#include <string>

#include "runtime/KindError.h"

namespace sonaro {

// Failures to find, fetch, load or compile a recogniser's model set (also raised by the CTC
// models of vocabulary boosting).
struct AsrModelsErrorCases;
using AsrModelsError = velto::rt::KindError<AsrModelsErrorCases>;
struct AsrModelsErrorCases {
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    std::string describe(Kind kind) const;

    std::string name;                // modelNotFound
    std::filesystem::path location;  // modelNotFound
    std::string message;             // the other cases
};

}  // namespace sonaro

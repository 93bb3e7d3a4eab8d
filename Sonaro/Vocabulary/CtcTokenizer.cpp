/*
 * Builds a tokenizer from the files in a model folder and encodes text by handing it to the
 * wrapped Hugging Face tokenizer. load() checks for its files before constructing anything, so an
 * absent file gets its own error and a later failure arrives as initializationFailed. The error
 * factories fill just the fields their kind uses, and describe() reads the same ones back.
 */
#include "Sonaro/Vocabulary/CtcTokenizer.h"

#include "Sonaro/Shared/ApplicationSupport.h"

namespace sonaro {

namespace fs = std::filesystem;

CtcTokenizer::Error CtcTokenizer::ErrorCases::tokenizerNotFound(fs::path directory) {
    Error e(Kind::tokenizerNotFound);
    e.directory = std::move(directory);
    return e;
}

CtcTokenizer::Error CtcTokenizer::ErrorCases::missingFile(std::string fileName, fs::path folder) {
    Error e(Kind::missingFile);
    e.fileName = std::move(fileName);
    e.directory = std::move(folder);
    return e;
}

CtcTokenizer::Error CtcTokenizer::ErrorCases::initializationFailed(std::exception_ptr underlying) {
    Error e(Kind::initializationFailed);
    e.underlying = std::move(underlying);
    return e;
}

std::string CtcTokenizer::ErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::tokenizerNotFound:
            return "tokenizer.json not found at " + directory.string();
        case Kind::missingFile:
            return "Missing required file '" + fileName + "' in " + directory.string();
        case Kind::initializationFailed:
            return "Failed to initialize HuggingFace tokenizer: " + velto::rt::describe(underlying);
        case Kind::applicationSupportNotFound:
            return "Application Support directory not found";
    }
    // Reached only for a value outside the enumerators; it keeps each path returning a string.
    return {};
}

fs::path CtcTokenizer::defaultModelDirectory() {
    auto support = userApplicationSupportDirectory();
    if (!support) throw Error::applicationSupportNotFound();
    return *support / "Sonaro" / "Models" / "parakeet-ctc-110m-coreml";
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const fs::path& modelDirectory) {
    std::error_code ec;
    // Tested ahead of the loop so that a folder without this file gives tokenizerNotFound, leaving
    // missingFile to report an absent tokenizer_config.json.
    if (!fs::exists(modelDirectory / "tokenizer.json", ec))
        throw Error::tokenizerNotFound(modelDirectory);
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
        if (!fs::exists(modelDirectory / name, ec)) throw Error::missingFile(name, modelDirectory);
    try {
        return std::make_shared<const CtcTokenizer>(
            HuggingFaceTokenizer::fromFolder(modelDirectory));
    } catch (...) {
        // The original exception is kept as a pointer, which lets describe() append its message.
        throw Error::initializationFailed(std::current_exception());
    }
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::loadDefault() {
    return load(defaultModelDirectory());
}

std::vector<std::int64_t> CtcTokenizer::encode(std::string_view text) const {
    return hfTokenizer_.encode(text);
}

}  // namespace sonaro

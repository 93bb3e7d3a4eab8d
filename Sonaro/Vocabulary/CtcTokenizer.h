#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaro/Vocabulary/HuggingFaceTokenizer.h"
#include "runtime/KindError.h"

namespace sonaro {

// Encodes text into the CTC model's token ids with the Hugging Face tokenizer files that lie
// beside the models. Immutable; shared between the loader and the rescorer.
class CtcTokenizer {
public:
    struct ErrorCases;
    using Error = velto::rt::KindError<ErrorCases>;
    struct ErrorCases {
        enum class Kind {
            tokenizerNotFound,
            missingFile,
            initializationFailed,
            applicationSupportNotFound
        };

        static Error tokenizerNotFound(std::filesystem::path directory);
        static Error missingFile(std::string fileName, std::filesystem::path folder);
        static Error initializationFailed(std::exception_ptr underlying);
        static Error applicationSupportNotFound() {
            return Error(Kind::applicationSupportNotFound);
        }

        std::string describe(Kind kind) const;

        std::filesystem::path directory;  // tokenizerNotFound, missingFile
        std::string fileName;             // missingFile
        std::exception_ptr underlying;    // initializationFailed
    };

    // <application support>/Sonaro/Models/parakeet-ctc-110m-coreml, whatever variant is in use.
    static std::filesystem::path defaultModelDirectory();
    // Builds the tokenizer from "tokenizer.json" and "tokenizer_config.json" in the folder.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& modelDirectory);
    static std::shared_ptr<const CtcTokenizer> loadDefault();

    // Token ids without special tokens.
    std::vector<std::int64_t> encode(std::string_view text) const;

    explicit CtcTokenizer(HuggingFaceTokenizer tokenizer) : hfTokenizer_(std::move(tokenizer)) {}

private:
    HuggingFaceTokenizer hfTokenizer_;
};

}  // namespace sonaro

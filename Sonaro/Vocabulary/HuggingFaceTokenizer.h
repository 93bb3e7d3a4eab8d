#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Error.h"
#include "runtime/Json.h"

namespace sonaro {

// A reader of Hugging Face "tokenizer.json" files for the BPE models that speech models ship:
// merges given as "a b" strings or as pairs, byte fallback, merged unknown tokens, added
// tokens, the usual normalisers and the Metaspace / whitespace pre-tokenisers. Encodes text
// into token ids without adding special tokens (no post-processing).
//
// Approximations: the "Precompiled" normaliser (a SentencePiece character map) is applied as
// NFKC; every added token is matched in the raw text, also those marked "normalized"; BPE
// dropout is ignored (encoding is deterministic). Other model, normaliser and pre-tokeniser
// types are refused with an error naming them.
class HuggingFaceTokenizer {
public:
    class Error : public velto::rt::Error {
    public:
        explicit Error(std::string message) : message(std::move(message)) {}
        std::string description() const override { return message; }
        std::string message;
    };

    // Reads "tokenizer.json" (at most definitionMaxBytes) and "tokenizer_config.json" of a
    // model folder. Throws Error, ModelFile::Error for a file that is missing, of another kind
    // than a regular file, over its bound or unreadable, or rt::DecodingError for malformed JSON.
    static HuggingFaceTokenizer fromFolder(const std::filesystem::path& folder);
    // Far above a definition of the largest vocabularies (tens of MiB).
    static constexpr std::uintmax_t definitionMaxBytes = std::uintmax_t{64} << 20;
    // Throws Error for a definition it cannot run.
    static HuggingFaceTokenizer fromDefinition(const velto::rt::Json& tokenizerJson);

    std::vector<std::int64_t> encode(std::string_view text) const;
    // The token texts `encode` produces the ids of.
    std::vector<std::string> tokenize(std::string_view text) const;

    std::optional<std::int64_t> tokenToId(const std::string& token) const;
    std::int64_t vocabularySize() const;

    struct Model;

private:
    explicit HuggingFaceTokenizer(std::shared_ptr<const Model> model) : model_(std::move(model)) {}
    std::shared_ptr<const Model> model_;
};

}  // namespace sonaro

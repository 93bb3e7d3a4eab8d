#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sonaro {

// The end-of-utterance recogniser's vocabulary: "vocab.json", an object from decimal token ids
// to token strings whose word-initial pieces carry U+2581.
class Tokenizer {
public:
    // Throws ModelFile::Error when the file is missing, of another kind than a regular file, over
    // ModelFile::vocabularyMaxBytes or unreadable, the parser's error, or
    // ASRError::processingFailed when the top-level value is not an object of strings.
    explicit Tokenizer(const std::filesystem::path& vocabFile);

    // Known ids' tokens joined, U+2581 turned into spaces, spaces and tabs trimmed at both ends.
    std::string decode(const std::vector<std::int64_t>& ids) const;

    const std::map<std::string, std::string>& vocab() const { return vocab_; }
    const std::map<std::int64_t, std::string>& idToToken() const { return idToToken_; }

private:
    std::map<std::string, std::string> vocab_;
    std::map<std::int64_t, std::string> idToToken_;
};

}  // namespace sonaro

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/TTS/PocketTTS/SubwordTokenizer.h"
#include "runtime/KindError.h"
#include "runtime/RegularFile.h"

namespace sonaro {

// What every synthesis reads of the repository's "constants_bin" folder.
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 values
    std::vector<float> textEmbedTable;  // 4001 rows of 1024 values; row r embeds token id r
    std::shared_ptr<const SentencePieceTokenizer> tokenizer;
};

// A voice prompt: `promptLength` conditioning frames of 1024 values, frame after frame.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;
    int promptLength = 0;
    friend bool operator==(const PocketTtsVoiceData&, const PocketTtsVoiceData&) = default;
};

// Reads the constants bundle and the built-in voice prompts of a repository folder. The ".bin"
// files are headerless little-endian float32; one to three trailing bytes are ignored. A file's
// size is compared before it is read, so an oversized one is refused unread.
struct PocketTtsConstantsLoader {
    struct LoadErrorCases;
    using LoadError = velto::rt::KindError<LoadErrorCases>;
    struct LoadErrorCases {
        enum class Kind { fileNotFound, invalidSize, tokenizerLoadFailed, tooLarge, notAFile };

        static LoadError fileNotFound(std::string name) {
            return LoadError(Kind::fileNotFound, std::move(name));
        }
        static LoadError invalidSize(std::string name, std::int64_t expected, std::int64_t actual) {
            return LoadError(Kind::invalidSize, std::move(name), expected, actual);
        }
        static LoadError tokenizerLoadFailed(std::string description) {
            return LoadError(Kind::tokenizerLoadFailed, std::move(description));
        }
        static LoadError tooLarge(std::string name, std::int64_t limit, std::int64_t bytes) {
            return LoadError(Kind::tooLarge, std::move(name), limit, bytes);
        }
        // `name`: the file's path relative to the bundle.
        static LoadError notAFile(std::string name) {
            return LoadError(Kind::notAFile, std::move(name));
        }

        std::string describe(Kind kind) const;
        friend bool operator==(const LoadErrorCases&, const LoadErrorCases&) = default;

        std::string name;           // the file's name, or the tokenizer's error
        std::int64_t expected = 0;  // invalidSize: values the file must hold; tooLarge: bytes it may
        std::int64_t actual = 0;    // invalidSize: byte count / 4; tooLarge: byte count
    };

    static constexpr std::int64_t bosEmbeddingValues = 32;
    static constexpr std::int64_t textEmbedTableValues = 4001LL * 1024;
    static constexpr std::int64_t voicePromptValues = 125LL * 1024;
    // Files read whole are bounded: the real tokenizer is a few hundred kilobytes and the
    // manifest a few, and nothing larger is opened.
    static constexpr std::uintmax_t tokenizerMaxBytes = std::uintmax_t{16} << 20;
    static constexpr std::uintmax_t manifestMaxBytes = std::uintmax_t{1} << 20;

    static const AppLogger& logger();

    // Throws LoadError or the file system's error (std::filesystem::filesystem_error).
    static PocketTtsConstantsBundle load(const std::filesystem::path& repository);
    // The voice name loses every character that is not a letter, mark or number, so it can only
    // name a file directly inside "constants_bin".
    static PocketTtsVoiceData loadVoice(const std::string& voice,
                                        const std::filesystem::path& repository);
    static std::string cleanVoiceName(const std::string& voice);
    // What stands at a path (through links), looked at before it is opened: opening a FIFO waits
    // for a writer, and a device or an oversized file would be read without end.
    using FileLook = velto::rt::FileLook;
    static FileLook look(const std::filesystem::path& path) { return velto::rt::lookAtFile(path); }
    // The sentence for a file the bundle must hold that look() found missing or not a regular
    // file (empty for a regular one), naming it as it stands in the bundle (`inBundle`, relative
    // to the bundle), where the user can find it.
    static std::string unusableFileSentence(FileLook::Type type, const std::string& inBundle);
    // The whole file when it holds at most `maxBytes`; throws the file system's error when it
    // cannot be opened or read, or holds more (it grew after it was looked at).
    static std::string readFile(const std::filesystem::path& path, std::uintmax_t maxBytes) {
        return velto::rt::readRegularFile(path, maxBytes);
    }
    // The file's first `count` bytes into `data`, opened as a regular file only (a FIFO put
    // there after a look is refused, not waited on); throws the file system's error when it
    // cannot be opened, is of another kind or holds fewer.
    static void readPrefix(const std::filesystem::path& path, void* data, std::size_t count);
};

}  // namespace sonaro

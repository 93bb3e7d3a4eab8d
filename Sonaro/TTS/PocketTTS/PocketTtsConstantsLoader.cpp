/*
 * Reads the constants, the tokenizer and the built-in voice prompts from a repository's constants
 * folder. A file is first looked at for its type and size and only then opened, so a missing,
 * irregular or wrongly sized one ends in a LoadError that names it. load and loadVoice share
 * readFloatFile for the raw float files, while the tokenizer has its own size limit and parser.
 * Apart from the logger, nothing is kept between calls.
 */
#include "Sonaro/TTS/PocketTTS/PocketTtsConstantsLoader.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstants.h"

namespace sonaro {

namespace fs = std::filesystem;

namespace {

std::string inConstants(const std::string& file) {
    return std::string(ModelNames::PocketTTS::constantsDirectory) + "/" + file;
}

// `name`.bin of the constants folder `folder`; a FIFO or folder in its place is refused unopened.
std::vector<float> readFloatFile(const fs::path& folder, const std::string& name,
                                 std::int64_t expectedValues) {
    using Look = PocketTtsConstantsLoader::FileLook;
    const auto path = folder / (name + ".bin");
    const auto found = PocketTtsConstantsLoader::look(path);
    if (found.type == Look::Type::missing)
        throw PocketTtsConstantsLoader::LoadError::fileNotFound(name);
    if (found.type == Look::Type::other)
        throw PocketTtsConstantsLoader::LoadError::notAFile(inConstants(name + ".bin"));
    const auto size = static_cast<std::int64_t>(found.size);
    // Clearing the two low bits rounds the size down to whole floats. For 32 values, 128 to 131
    // bytes pass; 127 rounds to 124 and 132 stays 132, so both are refused.
    if ((size & ~std::int64_t{3}) != expectedValues * 4)
        throw PocketTtsConstantsLoader::LoadError::invalidSize(name, expectedValues, size / 4);
    std::vector<float> values(static_cast<std::size_t>(expectedValues));
    // The bytes land in the floats unconverted, which relies on a little-endian host.
    PocketTtsConstantsLoader::readPrefix(path, values.data(), values.size() * sizeof(float));
    return values;
}

fs::path constantsFolder(const fs::path& repository) {
    return repository / std::string(ModelNames::PocketTTS::constantsDirectory);
}

}  // namespace

std::string PocketTtsConstantsLoader::LoadErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::fileNotFound:
            return "PocketTTS constants file not found: " + name;
        case Kind::invalidSize:
            return "PocketTTS constants file " + name + " holds " + std::to_string(actual) +
                   " values, expected " + std::to_string(expected);
        case Kind::tokenizerLoadFailed:
            return "PocketTTS tokenizer could not be loaded: " + name;
        case Kind::tooLarge:
            return "PocketTTS constants file " + name + " is too large: " + std::to_string(actual) +
                   " bytes, more than the " + std::to_string(expected) + " it may hold";
        case Kind::notAFile:
            return PocketTtsConstantsLoader::unusableFileSentence(FileLook::Type::other, name);
    }
    return name;
}

std::string PocketTtsConstantsLoader::unusableFileSentence(FileLook::Type type,
                                                          const std::string& inBundle) {
    const std::string again = " Remove the model and download it again.";
    switch (type) {
        case FileLook::Type::missing:
            return "The PocketTTS model is incomplete: its file " + inBundle + " is missing." + again;
        case FileLook::Type::other:
            return "The PocketTTS model's file " + inBundle + " is not a regular file." + again;
        case FileLook::Type::regular:
            break;
    }
    return {};
}

void PocketTtsConstantsLoader::readPrefix(const fs::path& path, void* data, std::size_t count) {
    // A short count, as when the file shrank after the look, becomes an I/O error, so a partly
    // filled buffer never passes as data.
    if (velto::rt::OpenRegularFile(path).readAt(data, count, 0) != count)
        throw fs::filesystem_error("cannot read file", path,
                                   std::make_error_code(std::errc::io_error));
}

const AppLogger& PocketTtsConstantsLoader::logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& repository) {
    const auto folder = constantsFolder(repository);
    PocketTtsConstantsBundle bundle;
    bundle.bosEmbedding = readFloatFile(folder, "bos_emb", bosEmbeddingValues);
    bundle.textEmbedTable = readFloatFile(folder, "text_embed_table", textEmbedTableValues);
    const auto tokenizerPath = folder / "tokenizer.model";
    const auto tokenizerFile = look(tokenizerPath);
    if (tokenizerFile.type == FileLook::Type::missing)
        throw LoadError::fileNotFound("tokenizer.model");
    if (tokenizerFile.type == FileLook::Type::other)
        throw LoadError::notAFile(inConstants("tokenizer.model"));
    // Exactly 16 << 20 = 16,777,216 bytes still pass; one more is refused before opening. readFile
    // gets the same limit again because the file can grow in between.
    if (tokenizerFile.size > tokenizerMaxBytes)
        throw LoadError::tooLarge("tokenizer.model", static_cast<std::int64_t>(tokenizerMaxBytes),
                                  static_cast<std::int64_t>(tokenizerFile.size));
    const auto modelBytes = readFile(tokenizerPath, tokenizerMaxBytes);
    // Only the parser's own error becomes a LoadError; anything else thrown here passes through
    // unchanged.
    try {
        bundle.tokenizer = std::make_shared<const SentencePieceTokenizer>(modelBytes);
    } catch (const SentencePieceProto::ParseError& e) {
        throw LoadError::tokenizerLoadFailed(e.description());
    }
    logger().info("Loaded PocketTTS constants from " + repository.filename().string());
    return bundle;
}

// Walks the UTF-8 text one code point at a time and copies the original bytes of the kept
// characters. "../al-ba" becomes "alba", and a name of punctuation alone becomes empty, which
// loadVoice and PocketTtsConfig::validate both refuse.
std::string PocketTtsConstantsLoader::cleanVoiceName(const std::string& voice) {
    std::string cleaned;
    const auto* s = reinterpret_cast<const std::uint8_t*>(voice.data());
    const auto length = static_cast<int32_t>(voice.size());
    int32_t at = 0;
    while (at < length) {
        const auto start = at;
        UChar32 c = 0;
        U8_NEXT(s, at, length, c);
        // U8_NEXT gives a negative value for an ill-formed sequence but has already moved `at`
        // past it, so skipping still makes progress.
        if (c < 0) continue;
        const auto mask = U_GET_GC_MASK(c);
        if (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK))
            cleaned.append(voice, static_cast<std::size_t>(start),
                           static_cast<std::size_t>(at - start));
    }
    return cleaned;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voice,
                                                       const fs::path& repository) {
    const auto cleaned = cleanVoiceName(voice);
    if (cleaned.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);
    // The suffix is added after the filtering, which would strip its underscores. "alba" leads to
    // alba_audio_prompt.bin, which must hold 125 * 1024 = 128,000 floats, or 512,000 bytes.
    const auto name = cleaned + "_audio_prompt";
    PocketTtsVoiceData data;
    data.audioPrompt = readFloatFile(constantsFolder(repository), name, voicePromptValues);
    data.promptLength = PocketTtsConstants::voicePromptLength;
    logger().info("Loaded PocketTTS voice '" + cleaned + "' conditioning data");
    return data;
}

}  // namespace sonaro

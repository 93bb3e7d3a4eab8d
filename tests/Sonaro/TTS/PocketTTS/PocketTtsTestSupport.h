#pragma once

// SentencePiece model files written by the tests' own small Protocol Buffers encoder, and the
// PocketTTS constants folder of a repository.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace sonaro::pockettest {

namespace fs = std::filesystem;

inline std::string varint(std::uint64_t value) {
    std::string out;
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value);
    return out;
}

inline std::string lengthDelimited(int field, const std::string& bytes) {
    return varint((static_cast<std::uint64_t>(field) << 3) | 2) + varint(bytes.size()) + bytes;
}

inline std::string fixed32Field(int field, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    std::string out = varint((static_cast<std::uint64_t>(field) << 3) | 5);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
    return out;
}

inline std::string varintField(int field, std::uint64_t value) {
    return varint(static_cast<std::uint64_t>(field) << 3) + varint(value);
}

struct SpPiece {
    std::string text;
    float score = 0.0f;
    int type = 1;  // normal; 2 unknown, 3 control, 6 byte
};

// A model file as a trainer writes one: trainer and normaliser settings around the pieces,
// each piece with its text, score and kind.
inline std::string sentencePieceModel(const std::vector<SpPiece>& pieces) {
    std::string file = lengthDelimited(2, varintField(3, 8000) + lengthDelimited(1, "unigram"));
    for (const auto& p : pieces)
        file += lengthDelimited(
            1, lengthDelimited(1, p.text) + fixed32Field(2, p.score) + varintField(3, p.type));
    file += lengthDelimited(3, lengthDelimited(1, "identity"));
    return file;
}

inline const std::string marker = "\xE2\x96\x81";  // U+2581

// A small English vocabulary: the special pieces, byte pieces, every letter and digit on its
// own and with the marker, punctuation, and a few whole words that win over their letters.
inline std::vector<SpPiece> englishPieces() {
    std::vector<SpPiece> pieces{{"<unk>", 0, 2}, {"<s>", 0, 3}, {"</s>", 0, 3}};
    for (int b = 0; b < 4; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        pieces.push_back({name, 0, 6});
    }
    pieces.push_back({marker, -2.0f});
    for (char c = 'a'; c <= 'z'; ++c) {
        pieces.push_back({std::string(1, c), -5.0f});
        pieces.push_back({marker + std::string(1, c), -5.5f});
        pieces.push_back({std::string(1, static_cast<char>(c - 'a' + 'A')), -6.0f});
        pieces.push_back({marker + std::string(1, static_cast<char>(c - 'a' + 'A')), -6.5f});
    }
    for (char c = '0'; c <= '9'; ++c) pieces.push_back({std::string(1, c), -5.0f});
    for (const char* p : {".", ",", ";", ":", "!", "?", "'", "-"}) pieces.push_back({p, -4.0f});
    for (const char* w : {"the", "hello", "world", "and", "is", "of", "to", "it", "in", "was"})
        pieces.push_back({marker + w, -3.0f});
    return pieces;
}

inline void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the process has read through read calls so far (/proc/self/io "rchar"): a file
// refused by its size must not show up in it.
inline std::int64_t bytesReadSoFar() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// 3 GB, sparse: nothing is written.
inline constexpr std::uintmax_t hugeFileBytes = std::uintmax_t{3} << 30;

inline std::string floatBytes(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Row r of the generated text embedding table: value k is r + k / 1024.
inline float tableValue(std::int64_t row, std::int64_t k) {
    return static_cast<float>(row) + static_cast<float>(k) / 1024.0f;
}

// "constants_bin" of a repository: the begin-of-sequence embedding, the embedding table, the
// tokenizer and one voice prompt per name.
inline void writeConstants(const fs::path& repository, const std::vector<std::string>& voices = {"alba"}) {
    const auto folder = repository / "constants_bin";
    std::vector<float> bos(32);
    for (int k = 0; k < 32; ++k) bos[k] = 0.01f * static_cast<float>(k);
    writeBytes(folder / "bos_emb.bin", floatBytes(bos));
    static const std::string table = [] {
        std::vector<float> values(4001 * 1024);
        for (std::int64_t r = 0; r < 4001; ++r)
            for (std::int64_t k = 0; k < 1024; ++k) values[r * 1024 + k] = tableValue(r, k);
        return floatBytes(values);
    }();
    writeBytes(folder / "text_embed_table.bin", table);
    writeBytes(folder / "tokenizer.model", sentencePieceModel(englishPieces()));
    for (std::size_t v = 0; v < voices.size(); ++v) {
        std::vector<float> prompt(125 * 1024);
        for (std::size_t k = 0; k < prompt.size(); ++k)
            prompt[k] = 0.001f * static_cast<float>((k + v * 7) % 97);
        writeBytes(folder / (voices[v] + "_audio_prompt.bin"), floatBytes(prompt));
    }
}

}  // namespace sonaro::pockettest

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/KindError.h"

namespace sonaro {

// Reads the vocabulary (each piece's text and score) out of a SentencePiece model file, which
// is one Protocol Buffers message; everything else in the file is skipped.
struct SentencePieceProto {
    struct Piece {
        std::string piece;
        float score = 0.0f;
        friend bool operator==(const Piece&, const Piece&) = default;
    };

    struct ParseErrorCases;
    using ParseError = velto::rt::KindError<ParseErrorCases>;
    struct ParseErrorCases {
        enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
        std::string describe(Kind kind) const;
        friend bool operator==(const ParseErrorCases&, const ParseErrorCases&) = default;
    };

    // The pieces in file order (a token id is an index into them). Throws ParseError at the
    // first offending byte; a length that reaches past the end of its message (however large)
    // is unexpectedEnd.
    static std::vector<Piece> parse(std::span<const std::uint8_t> data);

    // One base-128 varint at `position`, below `end`; advances `position`.
    static std::uint64_t readVarint(std::span<const std::uint8_t> data, std::size_t& position,
                                    std::size_t end);
    // One piece message between `start` and `end`.
    static Piece parsePiece(std::span<const std::uint8_t> data, std::size_t start, std::size_t end);
};

// A unigram vocabulary and the best-score segmentation of a text into its ids. Piece texts are
// keyed in canonical composed form (NFC), so a precomposed letter and its decomposed spelling
// find the same piece. Immutable once made; safe to share between threads.
class SentencePieceTokenizer {
public:
    // Throws SentencePieceProto::ParseError. No bytes give a tokenizer without pieces.
    explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);
    explicit SentencePieceTokenizer(const std::string& modelData);

    // Spaces become "▁" (U+2581) and one "▁" goes in front; the ids of the segmentation with
    // the best summed score, or, when no segmentation covers the text, the ids of the single
    // scalars that are pieces. The empty text (and any text, for an empty vocabulary) gives no
    // ids. Never fails.
    std::vector<std::int64_t> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    // The id of a piece text (compared in NFC), or -1.
    std::int64_t pieceId(std::string_view text) const;
    std::int64_t maxPieceLength() const { return maxPieceLength_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using PieceMap = std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>>;

    std::int64_t lookup(std::string_view candidate, bool composed) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    PieceMap pieceToId_;
    std::int64_t maxPieceLength_ = 0;
    // The keys of pieceToId_ byte by byte: the search walks it from each start and stops where
    // no piece goes on, instead of hashing every candidate length.
    // Node 0 is the root; a node's children lie at [trieBegin_[node], trieBegin_[node + 1]) of
    // trieLabels_ / trieTargets_, sorted by byte; the root's are also indexed by byte.
    std::uint32_t trieChild(std::uint32_t node, std::uint8_t byte) const;
    static constexpr std::uint32_t noNode = 0xFFFFFFFF;
    std::vector<std::int64_t> trieIds_;  // per node: piece id or -1
    std::vector<std::uint32_t> trieBegin_;
    std::vector<std::uint8_t> trieLabels_;
    std::vector<std::uint32_t> trieTargets_;
    std::vector<std::uint32_t> trieRoot_;
};

}  // namespace sonaro

/*
 * Reads a unigram vocabulary out of a SentencePiece model and splits text into the ids with the
 * highest summed score. parse walks the Protocol Buffers bytes with readMessage, and the position
 * of a piece in the result is its id. The constructor builds two indexes over the same NFC keys, a
 * hash map and a byte trie. encode finds candidates that NFC cannot change through the trie and
 * the others through the map, keeps the best score per scalar boundary, and walks back from the
 * end to collect the ids.
 */
#include "Sonaro/TTS/PocketTTS/SubwordTokenizer.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "Sonaro/TTS/Text/TtsUnicode.h"

namespace sonaro {

namespace {

using ParseError = SentencePieceProto::ParseError;

[[noreturn]] void fail(ParseError::Kind kind) {
    throw ParseError(kind);
}

std::string composed(std::string_view text) {
    return tts::composedNFC(text);
}

bool validUtf8(std::span<const std::uint8_t> bytes) {
    const auto* s = bytes.data();
    const auto length = static_cast<std::int64_t>(bytes.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // Pieces are far below 2^31 bytes; a longer text is not a piece.
        if (length > std::numeric_limits<int32_t>::max()) return false;
        int32_t at = static_cast<int32_t>(i);
        U8_NEXT(s, at, static_cast<int32_t>(length), c);
        if (c < 0) return false;
        i = at;
    }
    return true;
}

// Number of Unicode scalars of valid UTF-8.
std::int64_t scalarCount(std::string_view text) {
    // Continuation bytes have the form 10xxxxxx, so counting all others counts scalars: "▁a" is 4
    // bytes and 2 scalars.
    return std::count_if(text.begin(), text.end(),
                         [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
}

// The fields of one message between `position` and `end`; `onLengthDelimited(field, start,
// length)` sees every length-delimited field and `onFixed32(field, start)` every 32-bit one.
template <class Delimited, class Fixed32>
void readMessage(std::span<const std::uint8_t> data, std::size_t position, std::size_t end,
                 Delimited&& onLengthDelimited, Fixed32&& onFixed32) {
    // A tag's low three bits give the wire type and the rest the field number: 0x0A is field 1,
    // type 2. `position` never passes `end`, which keeps the unsigned end - position from
    // wrapping. `end` must lie within the data, as nothing here checks that.
    while (position < end) {
        const auto tag = SentencePieceProto::readVarint(data, position, end);
        const auto field = tag >> 3;
        switch (tag & 7) {
            case 0:
                SentencePieceProto::readVarint(data, position, end);
                break;
            case 1:
                if (end - position < 8) fail(ParseError::Kind::unexpectedEnd);
                position += 8;
                break;
            case 2: {
                const auto length = SentencePieceProto::readVarint(data, position, end);
                // A length of 2^63 or more is no count of bytes at all.
                if (length >= (std::uint64_t{1} << 63)) fail(ParseError::Kind::invalidData);
                // Compared with the bytes left, because position + length could wrap for a huge
                // length.
                if (length > end - position) fail(ParseError::Kind::unexpectedEnd);
                onLengthDelimited(field, position, static_cast<std::size_t>(length));
                position += static_cast<std::size_t>(length);
                break;
            }
            case 5:
                if (end - position < 4) fail(ParseError::Kind::unexpectedEnd);
                onFixed32(field, position);
                position += 4;
                break;
            default:
                fail(ParseError::Kind::invalidData);
        }
    }
}

}  // namespace

std::string SentencePieceProto::ParseErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::invalidData:
            return "The SentencePiece model holds invalid data.";
        case Kind::unexpectedEnd:
            return "The SentencePiece model ends unexpectedly.";
        case Kind::invalidUtf8:
            return "A SentencePiece piece is not valid UTF-8.";
    }
    return "The SentencePiece model cannot be read.";
}

std::uint64_t SentencePieceProto::readVarint(std::span<const std::uint8_t> data,
                                             std::size_t& position, std::size_t end) {
    if (position >= end) fail(ParseError::Kind::unexpectedEnd);
    std::uint64_t value = 0;
    // Each byte carries 7 bits, lowest group first, and its top bit says that another follows: AC
    // 02 is 44 + (2 << 7) = 300. Nine bytes fill 63 bits.
    for (int k = 0; k < 9; ++k) {
        const auto byte = data[position++];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
        if ((byte & 0x80) == 0) return value;
        if (position >= end) {
            position = end;
            fail(ParseError::Kind::unexpectedEnd);
        }
    }
    // The loop has just checked `position` after the ninth byte, so this read is in range. Only
    // bit 63 is left to fill: a further continuation bit is invalid data, and bits 1 to 6 are
    // discarded.
    const auto tenth = data[position++];
    if (tenth & 0x80) fail(ParseError::Kind::invalidData);
    return value | (static_cast<std::uint64_t>(tenth & 1) << 63);
}

SentencePieceProto::Piece SentencePieceProto::parsePiece(std::span<const std::uint8_t> data,
                                                         std::size_t start, std::size_t end) {
    Piece piece;
    // Fields may come in either order. A missing one keeps its default, empty text or score 0, and
    // a repeated one overwrites the earlier.
    readMessage(
        data, start, end,
        [&](std::uint64_t field, std::size_t at, std::size_t length) {
            if (field != 1) return;
            const auto bytes = data.subspan(at, length);
            if (!validUtf8(bytes)) fail(ParseError::Kind::invalidUtf8);
            piece.piece.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        [&](std::uint64_t field, std::size_t at) {
            if (field != 2) return;
            // Built from single bytes, the value does not depend on the host's byte order: 00 00
            // 80 BF becomes 0xBF800000, which is -1.0f.
            std::uint32_t bits = 0;
            for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(data[at + k]) << (8 * k);
            std::memcpy(&piece.score, &bits, 4);
        });
    return piece;
}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::span<const std::uint8_t> data) {
    std::vector<Piece> pieces;
    readMessage(
        data, 0, data.size(),
        [&](std::uint64_t field, std::size_t at, std::size_t length) {
            // Pushed even when its text is empty, since leaving one out would shift the ids of all
            // later pieces.
            if (field == 1) pieces.push_back(parsePiece(data, at, at + length));
        },
        [](std::uint64_t, std::size_t) {});
    return pieces;
}

SentencePieceTokenizer::SentencePieceTokenizer(const std::string& modelData)
    : SentencePieceTokenizer(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(modelData.data()), modelData.size())) {}

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    pieceToId_.reserve(pieces_.size());
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        const auto& text = pieces_[id].piece;
        // Pieces whose texts compose to the same key share one entry, and the later id wins.
        pieceToId_[composed(text)] = static_cast<std::int64_t>(id);
        // Counts the text as stored, not composed: "e" plus U+0301 is 2 although its key is one
        // scalar. encode measures its candidates in uncomposed scalars too.
        maxPieceLength_ = std::max(maxPieceLength_, scalarCount(text));
    }
    std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> edges;
    trieIds_.push_back(-1);
    for (const auto& [key, id] : pieceToId_) {
        std::uint32_t node = 0;
        for (const char ch : key) {
            // trieIds_.size() is the number the next node will get, so each added edge must be
            // followed by exactly one push.
            const auto [it, added] = edges.try_emplace({node, static_cast<std::uint8_t>(ch)},
                                                       static_cast<std::uint32_t>(trieIds_.size()));
            if (added) trieIds_.push_back(-1);
            node = it->second;
        }
        trieIds_[node] = id;
    }
    // The edges in (node, byte) order become each node's sorted run of children.
    trieBegin_.assign(trieIds_.size() + 1, 0);
    trieRoot_.assign(256, noNode);
    for (const auto& [edge, child] : edges) {
        // Children are counted one slot to the right, so that the running sum below turns counts
        // into start offsets. If "ab" and then "ac" are inserted, nodes 1, 2 and 3 stand for a, ab
        // and ac; the counts 0 1 2 0 0 become 0 1 3 3 3, and node 1 owns slots 1 and 2.
        ++trieBegin_[edge.first + 1];
        trieLabels_.push_back(edge.second);
        trieTargets_.push_back(child);
        if (edge.first == 0) trieRoot_[edge.second] = child;
    }
    for (std::size_t node = 1; node < trieBegin_.size(); ++node) trieBegin_[node] += trieBegin_[node - 1];
}

std::uint32_t SentencePieceTokenizer::trieChild(std::uint32_t node, std::uint8_t byte) const {
    // Each walk in encode starts at the root, so the root has a direct table of 256 entries; the
    // runs of other nodes are scanned.
    if (node == 0) return trieRoot_[byte];
    for (auto k = trieBegin_[node]; k < trieBegin_[node + 1]; ++k)
        if (trieLabels_[k] == byte) return trieTargets_[k];
    return noNode;
}

std::int64_t SentencePieceTokenizer::lookup(std::string_view candidate, bool isComposed) const {
    if (candidate.empty()) return -1;
    // A true isComposed is the caller's promise that the text is already NFC; a wrong one would
    // miss pieces. It saves composing and building a string, as the map's hash accepts a view.
    if (isComposed) {
        const auto it = pieceToId_.find(candidate);
        return it == pieceToId_.end() ? -1 : it->second;
    }
    const auto it = pieceToId_.find(composed(candidate));
    return it == pieceToId_.end() ? -1 : it->second;
}

std::int64_t SentencePieceTokenizer::pieceId(std::string_view text) const {
    return lookup(text, false);
}

std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    static constexpr std::string_view marker = "\xE2\x96\x81";  // U+2581
    std::string normalized(marker);
    normalized.reserve(text.size() * 2 + marker.size());
    // Going byte by byte cannot split a character, because 0x20 does not occur inside a multibyte
    // UTF-8 sequence. "a b" becomes "▁a▁b", 8 bytes and 4 scalars.
    for (char ch : text) {
        if (ch == ' ')
            normalized += marker;
        else
            normalized += ch;
    }

    // Scalar boundaries, and how many scalars before each boundary may interact with a
    // neighbour under NFC (a candidate without any is already in composed form).
    std::vector<std::size_t> offsets;
    std::vector<std::int32_t> interacting;
    offsets.reserve(normalized.size() + 1);
    interacting.reserve(normalized.size() + 1);
    offsets.push_back(0);
    interacting.push_back(0);
    {
        const auto* s = reinterpret_cast<const std::uint8_t*>(normalized.data());
        const auto length = static_cast<int32_t>(normalized.size());
        int32_t at = 0;
        while (at < length) {
            UChar32 c = 0;
            U8_NEXT(s, at, length, c);
            // Unchanged by NFC on its own and never composing with what comes before.
            const bool stable = c >= 0 && u_getCombiningClass(c) == 0 &&
                                u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES;
            offsets.push_back(static_cast<std::size_t>(at));
            // A running count, so one comparison tests any span. For "▁", "e", U+0301 it reads 0 0
            // 0 1: only the accent is unstable, with combining class 230. An ill-formed sequence
            // counts as interacting.
            interacting.push_back(interacting.back() + (stable ? 0 : 1));
        }
    }
    const auto n = static_cast<std::int64_t>(offsets.size()) - 1;
    auto candidateAt = [&](std::int64_t i, std::int64_t length) {
        return std::string_view(normalized).substr(offsets[i], offsets[i + length] - offsets[i]);
    };
    auto isComposed = [&](std::int64_t i, std::int64_t length) {
        return interacting[i + length] == interacting[i];
    };

    constexpr float unreachable = -std::numeric_limits<float>::infinity();
    std::vector<float> best(static_cast<std::size_t>(n + 1), unreachable);
    std::vector<std::pair<std::int64_t, std::int64_t>> back(static_cast<std::size_t>(n + 1));
    best[0] = 0.0f;
    // Every piece leads forward, so best[i] is final when i is reached and one pass is enough.
    for (std::int64_t i = 0; i < n; ++i) {
        if (best[i] == unreachable) continue;
        const auto longest = std::min(maxPieceLength_, n - i);
        const auto consider = [&](std::int64_t length, std::int64_t id) {
            const float score = pieces_[static_cast<std::size_t>(id)].score + best[i];
            // The strict comparison keeps the first of two equal scores. With "▁" at -2, "a" at -3
            // and "▁a" at -1, the text "a" ends at -1 through one piece, not at -5 through two.
            if (score > best[i + length]) {
                best[i + length] = score;
                back[i + length] = {id, i};
            }
        };
        // Composed candidates through the trie, as far as any piece goes on.
        std::int64_t length = 0;
        std::uint32_t node = 0;
        bool alive = true;
        // `node` carries over from one length to the next, so no byte is walked twice for the same
        // start. The walk ends at the first interacting scalar, since no longer candidate is
        // composed either.
        while (alive && length < longest && isComposed(i, length + 1)) {
            for (auto at = offsets[i + length]; at < offsets[i + length + 1]; ++at) {
                node = trieChild(node, static_cast<std::uint8_t>(normalized[at]));
                if (node == noNode) {
                    alive = false;
                    break;
                }
            }
            if (!alive) break;
            ++length;
            if (trieIds_[node] >= 0) consider(length, trieIds_[node]);
        }
        // Candidates that may change under NFC go through the composed map; a trie that ended
        // early says nothing about them.
        for (auto l = length + 1; l <= longest; ++l)
            if (!isComposed(i, l))
                if (const auto id = lookup(candidateAt(i, l), false); id >= 0) consider(l, id);
    }

    std::vector<std::int64_t> ids;
    if (best[n] == unreachable) {
        // Character fallback: each scalar that is a piece on its own; the rest is dropped.
        for (std::int64_t i = 0; i < n; ++i)
            if (const auto id = lookup(candidateAt(i, 1), isComposed(i, 1)); id >= 0)
                ids.push_back(id);
        return ids;
    }
    // back[p].second is smaller than p, so the walk reaches 0. It yields the ids last to first,
    // hence the reverse.
    for (std::int64_t p = n; p > 0; p = back[p].second) ids.push_back(back[p].first);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

}  // namespace sonaro

// The SentencePiece model reader and tokenizer against model files written by the tests.
#include <gtest/gtest.h>

#include <limits>

#include "Sonaro/TTS/PocketTTS/SubwordTokenizer.h"
#include "tests/Sonaro/TTS/PocketTTS/PocketTtsTestSupport.h"

namespace sonaro {
namespace {

using namespace pockettest;
using Kind = SentencePieceProto::ParseError::Kind;

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> piecesOf(const SentencePieceTokenizer& t, const std::vector<std::int64_t>& ids) {
    std::vector<std::string> out;
    for (auto id : ids) out.push_back(t.pieces().at(static_cast<std::size_t>(id)).piece);
    return out;
}

TEST(SentencePieceModel, ReadsPiecesAndScoresInFileOrderSkippingEverythingElse) {
    const auto pieces = SentencePieceProto::parse(bytesOf(sentencePieceModel(
        {{"<unk>", 0, 2}, {marker + "a", -1.5f}, {"b", -0.25f, 1}, {"", 0.0f}})));
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0], (SentencePieceProto::Piece{"<unk>", 0.0f}));
    EXPECT_EQ(pieces[1], (SentencePieceProto::Piece{marker + "a", -1.5f}));
    EXPECT_EQ(pieces[2], (SentencePieceProto::Piece{"b", -0.25f}));
    EXPECT_EQ(pieces[3], (SentencePieceProto::Piece{"", 0.0f}));
    // Fields of other wire types (64-bit, a varint field 1) are skipped; a later text wins.
    const auto piece = lengthDelimited(1, "x") + lengthDelimited(1, "y") + varint((7 << 3) | 1) +
                       std::string(8, '\x7f') + fixed32Field(2, 2.0f);
    const auto file = varintField(1, 5) + lengthDelimited(1, piece);
    EXPECT_EQ(SentencePieceProto::parse(bytesOf(file)),
              (std::vector<SentencePieceProto::Piece>{{"y", 2.0f}}));
}

TEST(SentencePieceModel, MalformedFilesFailAtTheFirstOffendingByte) {
    const std::string tenBytes = std::string(9, '\x80');
    const struct {
        const char* name;
        std::string bytes;
        Kind kind;
    } cases[] = {
        {"varint cut short", std::string("\x0a\x85", 2), Kind::unexpectedEnd},
        {"wire type 3", varint((4 << 3) | 3), Kind::invalidData},
        {"wire type 7", varint((4 << 3) | 7), Kind::invalidData},
        {"length past the end", varint(0x0a) + varint(10) + "abc", Kind::unexpectedEnd},
        {"64-bit field cut short", varint((3 << 3) | 1) + "abc", Kind::unexpectedEnd},
        {"score cut short", lengthDelimited(1, varint((2 << 3) | 5) + "ab"), Kind::unexpectedEnd},
        {"piece text not UTF-8", lengthDelimited(1, lengthDelimited(1, "a\xff")), Kind::invalidUtf8},
        {"surrogate in a piece", lengthDelimited(1, lengthDelimited(1, "\xed\xa0\x80")),
         Kind::invalidUtf8},
        {"tenth varint byte continues", varint(0x08) + tenBytes + "\x80", Kind::invalidData},
        // A length of 2^63 or more is refused as such, not taken as a negative count.
        {"length of 2^63", varint(0x0a) + varint(std::uint64_t{1} << 63), Kind::invalidData},
        {"length of 2^64 - 1", varint(0x0a) + varint(std::numeric_limits<std::uint64_t>::max()),
         Kind::invalidData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            SentencePieceProto::parse(bytesOf(c.bytes));
            ADD_FAILURE() << "no error";
        } catch (const SentencePieceProto::ParseError& e) {
            EXPECT_EQ(e.kind, c.kind);
        }
    }
}

TEST(SentencePieceModel, VarintsReadTenBytesWithTheLastBitAsBit63) {
    const std::string high = std::string(9, '\x80') + "\x01";
    std::size_t position = 0;
    EXPECT_EQ(SentencePieceProto::readVarint(bytesOf(high), position, high.size()),
              std::uint64_t{1} << 63);
    EXPECT_EQ(position, 10u);
    const std::string value = "\xac\x02rest";
    position = 0;
    EXPECT_EQ(SentencePieceProto::readVarint(bytesOf(value), position, 2), 300u);
    EXPECT_EQ(position, 2u);
    // Reaching the bound inside a varint leaves the position at the bound.
    position = 0;
    EXPECT_THROW(SentencePieceProto::readVarint(bytesOf(value), position, 1),
                 SentencePieceProto::ParseError);
    EXPECT_EQ(position, 1u);
}

TEST(SentencePieceTokenizer, AnEmptyModelHasNoPiecesAndEncodesNothing) {
    const SentencePieceTokenizer tokenizer(std::string{});
    EXPECT_TRUE(tokenizer.pieces().empty());
    EXPECT_EQ(tokenizer.maxPieceLength(), 0);
    EXPECT_TRUE(tokenizer.encode("hello").empty());
}

TEST(SentencePieceTokenizer, SpacesBecomeMarkersAndTheBestScoringSegmentationWins) {
    const SentencePieceTokenizer tokenizer(sentencePieceModel(englishPieces()));
    EXPECT_TRUE(tokenizer.encode("").empty());
    const struct {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"hello world", {marker + "hello", marker + "world"}},
        {"a b", {marker + "a", marker + "b"}},
        {"a  b", {marker + "a", marker, marker + "b"}},
        {" ", {marker, marker}},
        {"hellos", {marker + "hello", "s"}},
        {"Hi.", {marker + "H", "i", "."}},
        // No normalisation beyond the spaces: a tab is its own (uncovered) character, so the
        // whole text falls back to the characters that are pieces.
        {"a\tb", {marker, "a", "b"}},
        // Byte pieces match their own literal text like any piece; they are no fallback for
        // an uncovered byte ("\x01" is dropped).
        {"x<0x01>", {marker + "x", "<0x01>"}},
        {"x\x01", {marker, "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(piecesOf(tokenizer, tokenizer.encode(c.text)), c.pieces);
    }
}

TEST(SentencePieceTokenizer, EqualScoresKeepTheSegmentationWithTheLongestLastPiece) {
    const SentencePieceTokenizer tokenizer(
        sentencePieceModel({{marker + "ab", -1.0f}, {marker + "a", -0.5f}, {"b", -0.5f}}));
    EXPECT_EQ(tokenizer.encode("ab"), (std::vector<std::int64_t>{0}));
}

TEST(SentencePieceTokenizer, UncoveredCharactersFallBackToSingleScalarPieces) {
    const SentencePieceTokenizer tokenizer(sentencePieceModel(
        {{marker, -1.0f}, {marker + "ab", -1.0f}, {"a", -2.0f}, {"b", -2.0f}, {"c", -2.0f}}));
    // "\xe2\x82\xac" (the euro sign) is in no piece: every other scalar on its own, even "ab"
    // that a longer piece would cover.
    EXPECT_EQ(tokenizer.encode("ab\xe2\x82\xac" "c"), (std::vector<std::int64_t>{0, 2, 3, 4}));
}

TEST(SentencePieceTokenizer, PieceTextsAreKeyedByCanonicalEquivalence) {
    const std::string decomposed = "e\xcc\x81";  // e + combining acute
    const std::string precomposed = "\xc3\xa9";  // é
    const SentencePieceTokenizer tokenizer(sentencePieceModel(
        {{marker, -1.0f}, {decomposed, -1.0f}, {"x", -1.0f}, {"x", -3.0f}, {"A\xcc\x8a", -1.0f},
         {"\xc3\x85", -2.0f}}));
    EXPECT_EQ(tokenizer.pieceId(precomposed), 1);
    EXPECT_EQ(tokenizer.pieceId(decomposed), 1);
    EXPECT_EQ(tokenizer.encode(precomposed), (std::vector<std::int64_t>{0, 1}));
    // A decomposed input finds the piece too, though no piece starts with its plain "e".
    EXPECT_EQ(tokenizer.encode(decomposed), (std::vector<std::int64_t>{0, 1}));
    // The later of two equal texts keeps the id, and the search uses its score.
    EXPECT_EQ(tokenizer.pieceId("x"), 3);
    // Two canonically equivalent spellings of Å share one entry: the later index.
    EXPECT_EQ(tokenizer.pieceId("\xc3\x85"), 5);
    EXPECT_EQ(tokenizer.pieceId("A\xcc\x8a"), 5);
    // The angstrom sign is canonically Å too, though a single scalar that changes under NFC.
    EXPECT_EQ(tokenizer.pieceId("\xe2\x84\xab"), 5);
    EXPECT_EQ(tokenizer.encode("\xe2\x84\xab"), (std::vector<std::int64_t>{0, 5}));
}

}  // namespace
}  // namespace sonaro

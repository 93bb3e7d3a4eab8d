// The grapheme-to-phoneme model over generated program bundles in a temporary Kokoro folder.
#include <gtest/gtest.h>

#include "Sonaro/TTS/Text/G2PModel.h"
#include "tests/Sonaro/TTS/Text/TtsTestSupport.h"

namespace sonaro {
namespace {

using namespace ttstest;
using Kind = G2PModel::G2PModelError::Kind;

// Graphemes a, b, c have ids 10, 11, 12; the ids read back as the phonemes æ, b, k.
const char* vocabulary =
    R"({"grapheme_to_id": {"a": 10, "b": 11, "c": 12, "ab": 99},
        "id_to_phoneme": {"10": "æ", "+11": "b", "12": "k", "7a": "x", "7": "seven"},
        "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3})";

// Checks how the model turns a word into phonemes, loads its files and reports failures. Each test
// writes a vocabulary and generated encoder and decoder programs into the temporary Kokoro folder,
// then calls the model, which loads them on first use. The files must therefore be in place before
// the first phonemize or ensureModelsLoaded, and a test that wants another decoder overwrites the
// usual one before that call.
class G2PModelTest : public ::testing::Test {
protected:
    void writeModels(int vocabularySize = 16) {
        writeText(cache.kokoro() / "g2p_vocab.json", vocabulary);
        writeCopyEncoder(cache.kokoro() / "G2PEncoder.mlmodelc");
        writeCopyDecoder(cache.kokoro() / "G2PDecoder.mlmodelc", vocabularySize);
    }
    // The fallback kind is one that no test here expects, so a word that unexpectedly succeeds
    // also fails the caller's comparison.
    Kind failureOf(G2PModel& model, std::string_view word) {
        try {
            model.phonemize(word);
        } catch (const G2PModel::G2PModelError& e) {
            return e.kind;
        }
        ADD_FAILURE() << "no G2P error";
        return Kind::encoderPredictionFailed;
    }

    // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
    // the next.
    TemporaryCache cache;
};

TEST_F(G2PModelTest, PredictsThePhonemesOfEachGrapheme) {
    writeModels();
    G2PModel model;
    // With bos 1 and eos 2 around it, "cab" is [1, 12, 10, 11, 2], and the ids between them read
    // back as k, æ, b.
    EXPECT_EQ(model.phonemize("cab"), (std::vector<std::string>{"k", "æ", "b"}));
    // An unknown grapheme is the unknown id, which never reads as a phoneme.
    EXPECT_EQ(model.phonemize("aZb"), (std::vector<std::string>{"æ", "b"}));
    // Not case-folded; the empty word is [bos, eos] and decodes to nothing.
    EXPECT_EQ(model.phonemize("A"), std::nullopt);
    EXPECT_EQ(model.phonemize(""), std::nullopt);
}

// The decoder answers 7 at each step and so never gives the end id 2; the step limit alone ends
// the loop. Without it this call would not return.
TEST_F(G2PModelTest, DecoderThatNeverEndsStopsAfterSixtyFourSteps) {
    writeModels();
    writeConstantDecoder(cache.kokoro() / "G2PDecoder.mlmodelc", 7, 16);
    G2PModel model;
    auto phonemes = model.phonemize("a");
    ASSERT_TRUE(phonemes);
    EXPECT_EQ(phonemes->size(), 64u);
    EXPECT_EQ(phonemes->front(), "seven");
}

// Id 2 is the end token, so decoding stops before any phoneme, and the result is nullopt rather
// than an empty list.
TEST_F(G2PModelTest, DecoderEndingAtOnceGivesNothing) {
    writeModels();
    writeConstantDecoder(cache.kokoro() / "G2PDecoder.mlmodelc", 2, 16);
    G2PModel model;
    EXPECT_EQ(model.phonemize("abc"), std::nullopt);
}

// One model object is used throughout while the files arrive one by one, so a failed load must
// leave it able to try again. The first error also shows that a missing vocabulary is reported
// ahead of missing models.
TEST_F(G2PModelTest, MissingFilesAreErrorsAlsoWhereCiIsSet) {
    // The "CI" variable changes nothing: a model that cannot be loaded is an error.
    velto::testing::ScopedEnv ci("CI", "");
    G2PModel model;
    EXPECT_EQ(failureOf(model, "a"), Kind::vocabLoadFailed);
    writeText(cache.kokoro() / "g2p_vocab.json", vocabulary);
    EXPECT_EQ(failureOf(model, "a"), Kind::modelLoadFailed);
    writeCopyEncoder(cache.kokoro() / "G2PEncoder.mlmodelc");
    EXPECT_EQ(failureOf(model, "a"), Kind::modelLoadFailed);
    writeCopyDecoder(cache.kokoro() / "G2PDecoder.mlmodelc", 16);
    EXPECT_EQ(model.phonemize("a"), std::vector<std::string>{"æ"});
}

TEST_F(G2PModelTest, VocabularyFromOutsideIsChecked) {
    writeCopyEncoder(cache.kokoro() / "G2PEncoder.mlmodelc");
    writeCopyDecoder(cache.kokoro() / "G2PDecoder.mlmodelc", 16);
    // The bad files cover a wrong top level, a missing table, values of the wrong type and ids
    // beyond 32 bits. 4294967306 is 2^32 + 10 and would wrap to the valid id 10; -4294967296 would
    // wrap to 0.
    for (const char* bad :
         {R"([1, 2])", R"({"grapheme_to_id": {"a": 1}})",
          R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})",
          R"({"grapheme_to_id": {"a": 1}, "id_to_phoneme": {"1": 5}})",
          R"({"grapheme_to_id": {"a": 4294967306}, "id_to_phoneme": {}})",
          R"({"grapheme_to_id": {}, "id_to_phoneme": {"4294967306": "x"}})",
          R"({"grapheme_to_id": {}, "id_to_phoneme": {}, "eos_token_id": -4294967296})"}) {
        writeText(cache.kokoro() / "g2p_vocab.json", bad);
        G2PModel model;
        EXPECT_EQ(failureOf(model, "a"), Kind::vocabLoadFailed) << bad;
    }
    // A special id of another type keeps its default.
    writeText(
        cache.kokoro() / "g2p_vocab.json",
        R"({"grapheme_to_id": {"a": 10}, "id_to_phoneme": {"10": "æ"}, "bos_token_id": "5"})");
    G2PModel model;
    model.ensureModelsLoaded();
    EXPECT_EQ(model.bosTokenId(), 1);
}

// The programs load without complaint; the shape mismatch comes out in the prediction, so the kind
// is a decoder failure and not a load failure.
TEST_F(G2PModelTest, LogitsOfAnotherShapeAreAFailedPrediction) {
    writeModels();
    writeFlatDecoder(cache.kokoro() / "G2PDecoder.mlmodelc");
    G2PModel model;
    EXPECT_EQ(failureOf(model, "a"), Kind::decoderPredictionFailed);
}

TEST_F(G2PModelTest, LoadsOnceAndLogs) {
    writeModels();
    CapturedLog log;
    G2PModel model;
    model.ensureModelsLoaded();
    fs::remove_all(cache.kokoro());
    EXPECT_EQ(model.phonemize("ab"), (std::vector<std::string>{"æ", "b"}));
    // One line of each kind shows that phonemize loaded nothing more. The grapheme "ab" is longer
    // than one character and is not counted, which leaves 3 of 4; the key "7a" is no number, while
    // "+11" reads as 11, which leaves 4 phonemes of 5.
    EXPECT_EQ(log.messages("G2PModel", velto::rt::LogLevel::info),
              (std::vector<std::string>{"Loaded G2P vocab (3 graphemes, 4 phonemes)",
                                        "Loaded G2P CoreML models"}));
}

}  // namespace
}  // namespace sonaro

// The synthesis text front end from several threads at once: preprocessing and chunking keep
// no state between calls, and one grapheme-to-phoneme model serves every thread in turn.
#include <gtest/gtest.h>

#include <thread>

#include "Sonaro/TTS/Kokoro/KokoroChunker.h"
#include "Sonaro/TTS/Text/G2PModel.h"
#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"
#include "tests/Sonaro/TTS/Text/TtsTestSupport.h"

namespace sonaro {
namespace {

using namespace ttstest;

// Runs each input through preprocessing and chunking on one thread to get the expected results,
// then repeats the work on four threads and compares. The lexicon, the allowed tokens and a single
// model are shared by the threads, and the lexicon is complete before they start. The inputs mix
// prices, times, units, overrides and SSML so that many steps run side by side.
const std::vector<std::string> inputs = {
    "It costs $1,250 at 3:05, born in 1990 in Paris.",
    "Say [tomato](/təmˈɑːtoʊ/) and <phoneme ph='x'>25</phoneme> kg, Mr. Smith.",
    "Call 555-1234 for 2.5kg of the 1990s apples; etc. and 6 ft.",
    "<say-as interpret-as='date'>12/25/2023</say-as> at <sub alias='noon'>12</sub>"};

TEST(TtsConcurrency, PreprocessingAndChunkingOnFourThreads) {
    TemporaryCache cache;
    writeText(
        cache.kokoro() / "g2p_vocab.json",
        R"({"grapheme_to_id": {"a": 10, "e": 11, "o": 12, "t": 13}, "id_to_phoneme": {"10": "a", "11": "e", "12": "o", "13": "t"}})");
    writeCopyEncoder(cache.kokoro() / "G2PEncoder.mlmodelc");
    writeCopyDecoder(cache.kokoro() / "G2PDecoder.mlmodelc", 16);
    G2PModel model;
    // The model is captured by reference, so it must outlive the threads; they are joined before
    // it goes out of scope.
    const KokoroChunker::Phonemizer g2p = [&model](const std::string& w) {
        return model.phonemize(w);
    };
    const TtsTokenSet allowed{"a", "e", "o", "t", ".", ","};
    // Every other word is in the lexicon; the rest goes to the model.
    TtsLexicon lexicon;
    // The count runs on across the inputs and moves only on words, since the kind is tested first:
    // words 0, 2, 4 and so on enter the lexicon.
    int n = 0;
    for (const auto& input : inputs)
        for (const auto& atom : KokoroChunker::atomize(TtsTextPreprocessor::preprocess(input).text))
            if (atom.kind == KokoroChunker::AtomKind::word && n++ % 2 == 0)
                lexicon[KokoroChunker::lookupKey(atom.text)] = {"t", "a"};

    auto run = [&](const std::string& input) {
        auto pre = TtsTextPreprocessor::preprocess(input);
        auto chunks = KokoroChunker::chunk(pre.text, lexicon, {}, nullptr, 40, false, allowed,
                                           pre.phoneticOverrides, g2p);
        return std::make_pair(pre, chunks);
    };
    std::vector<std::pair<TtsPreprocessingResult, std::vector<TextChunk>>> expected;
    for (const auto& input : inputs) expected.push_back(run(input));

    // Each thread writes to its own row. A vector<bool> packs its elements into shared words, so
    // threads writing to one common row would race even at different indexes.
    std::vector<std::vector<bool>> same(4, std::vector<bool>(inputs.size()));
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop changes it while the threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round)
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    // Each thread starts one input further on: thread 1 takes 1, 2, 3, 0.
                    // Different inputs are thus likely to be in work at the same moment.
                    const auto k = (i + static_cast<std::size_t>(t)) % inputs.size();
                    same[static_cast<std::size_t>(t)][k] = run(inputs[k]) == expected[k];
                }
        });
    // The rows may be read only after the joins, which also make the threads' writes visible here.
    for (auto& thread : threads) thread.join();
    for (const auto& row : same)
        for (bool ok : row) EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace sonaro

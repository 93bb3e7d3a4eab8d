// Speed of vocabulary boosting after each recognition result: the term-centric pass over a
// 15 s utterance, the word-centric pass through the BK-tree and by scanning, and one window
// score.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Sonaro/Vocabulary/VocabularyRescorer.h"

namespace {

using sonaro::CtcKeywordSpotter;
using sonaro::CustomVocabularyContext;
using sonaro::CustomVocabularyTerm;
using sonaro::TokenTiming;
using sonaro::VocabularyRescorer;

// Measures the rescoring passes and the window scorer on made-up input: random lower-case words
// serve as both terms and transcript, and random log-probabilities take the place of a model's
// output. One fixture holds the rescorer, the word timings and the score rows, all drawn from
// fixed seeds, so runs with the same term count see the same data. Token ids from the tokenizer
// index the columns of the score rows, so every id has to stay below this count.
constexpr int classes = 1025;  // 1024 tokens and the blank

// With an empty merge list BPE never joins letters, so each stays a token of its own: the letters
// of "cab" encode as 2, 0, 1.
std::shared_ptr<const sonaro::CtcTokenizer> letterTokenizer() {
    velto::rt::Json vocab = velto::rt::Json::object();
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = c - 'a';
    // The UTF-8 bytes of U+2581, the mark Metaspace puts in place of a space; it takes the first
    // id after the letters.
    vocab["\xE2\x96\x81"] = 26;
    velto::rt::Json definition = {
        {"pre_tokenizer", {{"type", "Metaspace"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", velto::rt::Json::array()}}}};
    return std::make_shared<const sonaro::CtcTokenizer>(
        sonaro::HuggingFaceTokenizer::fromDefinition(definition));
}

std::string randomWord(std::mt19937& rng, int minLength, int maxLength) {
    std::uniform_int_distribution<int> length(minLength, maxLength), letter(0, 25);
    std::string w(static_cast<std::size_t>(length(rng)), 'a');
    for (auto& c : w) c = static_cast<char>('a' + letter(rng));
    return w;
}

struct Fixture {
    VocabularyRescorer rescorer;
    std::vector<TokenTiming> timings;
    CtcKeywordSpotter::LogProbs logProbs;

    explicit Fixture(int termCount) : rescorer(makeRescorer(termCount)) {
        std::mt19937 rng(7);
        double t = 0;
        for (int i = 0; i < 40; ++i) {  // 40 words over 15 s
            timings.push_back({"\xE2\x96\x81" + randomWord(rng, 2, 9), 0, t, t + 0.3, 1});
            // Words start 0.375 s apart and last 0.3 s, which leaves a gap of 0.075 s; 40 * 0.375
            // gives the 15 s.
            t += 0.375;
        }
        std::normal_distribution<float> logit(0.0f, 2.0f);
        // At the 0.08 s per frame passed to the passes, 188 frames cover 15.04 s, just past the
        // last word.
        for (int f = 0; f < 188; ++f) {
            std::vector<float> row(classes);
            for (auto& v : row) v = logit(rng);
            logProbs.push_back(CtcKeywordSpotter::logSoftmax(row, 1.0f));
        }
    }

    static VocabularyRescorer makeRescorer(int termCount) {
        std::mt19937 rng(3);
        auto tokenizer = letterTokenizer();
        std::vector<CustomVocabularyTerm> terms;
        for (int i = 0; i < termCount; ++i) {
            auto text = randomWord(rng, 4, 11);
            terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt,
                               tokenizer->encode(text));
        }
        CustomVocabularyContext vocabulary(terms, 0.5f, -12, 0.52f, 0.54f, 3);
        // The blank is the last column, id 1024. The rescorer gets the same tokenizer that encoded
        // the terms, so their ids agree.
        return VocabularyRescorer(CtcKeywordSpotter(sonaro::CtcModels{}, classes - 1), vocabulary,
                                  tokenizer);
    }
};

void BM_TermCentricPass(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto out = f.rescorer.rescoreTermCentric("", f.timings, f.logProbs, 0.08, 3.0f, 0.5, 0.52f);
        benchmark::DoNotOptimize(out.text.data());
    }
}
BENCHMARK(BM_TermCentricPass)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_WordCentricPass(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    f.rescorer.useBKTree = true;
    // The flag above is on in both runs; the second argument decides only whether a tree exists,
    // so {1000, 0} runs without one. Building it happens before the loop and is not timed.
    if (state.range(1) != 0) f.rescorer.bkTree = sonaro::BKTree(f.rescorer.vocabulary.terms);
    for (auto _ : state) {
        auto out = f.rescorer.rescoreWordCentric("", f.timings, f.logProbs, 0.08, 3.0f, 0.5, 0.52f);
        benchmark::DoNotOptimize(out.text.data());
    }
}
BENCHMARK(BM_WordCentricPass)
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->ArgNames({"terms", "tree"})
    ->Unit(benchmark::kMillisecond);

void BM_ScoreTermInWindow(benchmark::State& state) {
    Fixture f(1);
    // In the letter tokenizer's numbering, the word mark followed by d, a, t, a, f, l, o.
    const std::vector<std::int64_t> tokens = {26, 3, 0, 19, 0, 5, 11, 14};
    for (auto _ : state) {
        // The window spans all 188 frames, the largest one the fixture allows.
        auto r = CtcKeywordSpotter::scoreTermInWindow(f.logProbs, tokens, 0, 188);
        benchmark::DoNotOptimize(r.score);
    }
}
BENCHMARK(BM_ScoreTermInWindow)->Unit(benchmark::kMicrosecond);

}  // namespace

// The synthesis text front end on a book chapter of 100,000 words, one thread: preprocessing
// and chunking, the grapheme-to-phoneme model faked so that only the front end's own cost shows;
// and the preprocessing of long digit runs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Sonaro/TTS/Kokoro/KokoroChunker.h"
#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"

namespace {

using namespace sonaro;

const std::vector<std::string>& words() {
    static const std::vector<std::string> list = {
        "the",      "old",     "house",   "stood",    "at",      "end",    "of",       "a",
        "long",     "road",    "where",   "children", "played",  "every",  "summer",   "and",
        "their",    "parents", "watched", "from",     "porch",   "while",  "talking",  "about",
        "weather",  "prices",  "town",    "river",    "running", "behind", "fields",   "walked",
        "slowly",   "toward",  "market",  "bought",   "bread",   "apples", "cheese",   "for",
        "supper",   "she",     "said",    "he",       "laughed", "they",   "wondered", "whether",
        "it",       "would",   "rain",    "again",    "night",   "fell",   "quiet",    "stars",
        "appeared", "over",    "hills",   "morning",  "came",    "early"};
    return list;
}

// Sentences of 8 to 20 words with the odd number, sum, time, unit and abbreviation.
std::string chapter(int wordCount) {
    std::mt19937 random(42);
    const auto& list = words();
    std::uniform_int_distribution<std::size_t> pick(0, list.size() - 1);
    std::uniform_int_distribution<int> length(8, 20), extra(0, 9);
    const char* extras[] = {"$12.50", "3:15",  "1990", "5 kg", "Dr.",
                            "2,500",  "10-12", "3.5",  "etc.", "42"};
    std::string text;
    int written = 0;
    while (written < wordCount) {
        const int n = length(random);
        for (int i = 0; i < n; ++i) {
            std::string w = list[pick(random)];
            if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            text += w;
            if (i == n / 2 && extra(random) < 3) text += std::string(" ") + extras[extra(random)];
            text += i + 1 < n ? (i == n / 3 ? ", " : " ") : ". ";
        }
        written += n;
        if (extra(random) == 0) text += "\n\n";
    }
    return text;
}

struct Fixture {
    std::string text = chapter(100000);
    TtsLexicon lexicon;
    TtsTokenSet allowed;
    KokoroChunker::Phonemizer g2p = [](const std::string& word) {
        std::vector<std::string> tokens;
        for (char c : word) tokens.emplace_back(1, c);
        return std::optional(tokens);
    };
    Fixture() {
        for (char c = 'a'; c <= 'z'; ++c) allowed.insert(std::string(1, c));
        for (const char* p : {".", ",", " ", "ə", "ɪ"}) allowed.insert(p);
        // Most words come from the lexicon; the rest go through the rules and the faked model.
        for (std::size_t i = 0; i < words().size(); i += 2) {
            std::vector<std::string> tokens;
            for (char c : words()[i]) tokens.emplace_back(1, c);
            lexicon[words()[i]] = tokens;
        }
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void preprocessEach(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(TtsTextPreprocessor::preprocess(text));
    state.counters["chars/s"] = benchmark::Counter(static_cast<double>(text.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Preprocess(benchmark::State& state) { preprocessEach(state, fixture().text); }

void BM_Chunk(benchmark::State& state) {
    const auto& f = fixture();
    const auto text = TtsTextPreprocessor::preprocess(f.text).text;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            KokoroChunker::chunk(text, f.lexicon, {}, nullptr, 242, false, f.allowed, {}, f.g2p));
    state.counters["chars/s"] = benchmark::Counter(static_cast<double>(text.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// Long runs of digits (a pasted hash or table): every step has to stay linear in the run.
void BM_PreprocessDigitRun(benchmark::State& state) {
    preprocessEach(state, "Code " + std::string(100000, '7') + " ends.");
}

// 100 KB of "1,1,1,...": the separator step joins it into one run of 50,000 digits.
void BM_PreprocessSeparatedDigits(benchmark::State& state) {
    std::string text;
    while (text.size() < 100000) text += "1,";
    preprocessEach(state, text + "1");
}

BENCHMARK(BM_Preprocess)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PreprocessDigitRun)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PreprocessSeparatedDigits)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Chunk)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

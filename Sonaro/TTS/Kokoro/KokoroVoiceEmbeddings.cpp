// Voice embeddings, input clean-up and lexicon preparation of Kokoro synthesis.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include "Sonaro/TTS/Kokoro/KokoroChunker.h"
#include "Sonaro/TTS/Kokoro/KokoroConstants.h"
#include "Sonaro/TTS/Kokoro/KokoroModelCache.h"
#include "Sonaro/TTS/Kokoro/KokoroModels.h"
#include "Sonaro/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonaro/TTS/Kokoro/KokoroVocabulary.h"
#include "Sonaro/TTS/TTSError.h"
#include "Sonaro/TTS/Text/G2PModel.h"
#include "Sonaro/TTS/Text/LexiconCache.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"
#include "platform/ml/MLMultiArray.h"

namespace sonaro {

namespace fs = std::filesystem;
using velto::rt::Json;

namespace {

// Process-wide store behind the voice loaders: parsed files by voice name, and chosen vectors by
// voice name and phoneme count. Vectors are derived from payloads, and the one lock guards both
// maps.
struct VoiceCaches {
    std::mutex lock;
    std::map<std::string, KokoroSynthesizer::VoiceEmbeddingPayload> payloads;
    std::map<std::pair<std::string, int>, std::vector<float>> vectors;
};

VoiceCaches& voiceCaches() {
    static VoiceCaches caches;
    return caches;
}

// Reads a key such as "12" or "+5" as a number. The digits are checked first because std::stoll
// alone would accept "12abc" as 12 and skip leading blanks. A lone sign, an empty key or a value
// beyond 64 bits gives none.
std::optional<std::int64_t> wholeNumber(const std::string& key) {
    std::size_t i = 0;
    if (!key.empty() && (key[0] == '+' || key[0] == '-')) i = 1;
    if (i >= key.size()) return std::nullopt;
    for (std::size_t k = i; k < key.size(); ++k)
        if (key[k] < '0' || key[k] > '9') return std::nullopt;
    try {
        return std::stoll(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A number a float holds: finite and within its range (a cast of a larger one is undefined
// behaviour and gives infinity in practice).
bool fitsFloat(const Json& number) {
    const double value = number.get<double>();
    return std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max();
}

// Whether one of the arrays a vector may come from holds a number no float holds.
bool hasOutOfRangeValue(const Json& json) {
    auto bad = [](const Json& array) {
        if (!array.is_array()) return false;
        for (const auto& element : array)
            if (element.is_number() && !fitsFloat(element)) return true;
        return false;
    };
    if (bad(json)) return true;
    if (json.is_object())
        for (const auto& [key, value] : json.items())
            if (bad(value)) return true;
    return false;
}

// Every vector a file offers, whatever the length asked for.
std::vector<std::vector<float>> allVectors(const Json& json) {
    // A top-level array of numbers counts as the only vector. In an object, each member that is an
    // array of numbers contributes one, and other members are passed over.
    std::vector<std::vector<float>> out;
    if (auto v = KokoroSynthesizer::floatVector(json)) {
        out.push_back(std::move(*v));
        return out;
    }
    if (!json.is_object()) return out;
    for (const auto& [key, value] : json.items())
        if (auto v = KokoroSynthesizer::floatVector(value)) out.push_back(std::move(*v));
    return out;
}

}  // namespace

// All or nothing: one element that is not a number, or does not fit a float, discards the whole
// array. An empty array yields an empty vector, not none, so callers must check the length
// themselves.
std::optional<std::vector<float>> KokoroSynthesizer::floatVector(const Json& json) {
    if (!json.is_array()) return std::nullopt;
    std::vector<float> out;
    out.reserve(json.size());
    for (const auto& element : json) {
        if (!element.is_number() || !fitsFloat(element)) return std::nullopt;
        out.push_back(static_cast<float>(element.get<double>()));
    }
    return out;
}

// Picks the vector for a phoneme count, trying in order: the file itself as an array, the
// "embedding" member, the member named after the voice, then members with numeric keys. With keys
// 10, 20 and 30, a count of 20 takes 20 exactly and a count of 25 takes 20, the largest key not
// above it. A count of 5 finds no such key and falls through to the first member that holds a
// vector.
std::optional<std::vector<float>> KokoroSynthesizer::embeddingVector(const Json& json,
                                                                     const std::string& voice,
                                                                     int phonemeCount) {
    if (auto v = floatVector(json)) return v;
    if (!json.is_object() || json.empty()) return std::nullopt;
    if (auto it = json.find("embedding"); it != json.end())
        if (auto v = floatVector(*it)) return v;
    if (auto it = json.find(voice); it != json.end())
        if (auto v = floatVector(*it)) return v;
    std::vector<std::pair<std::int64_t, std::vector<float>>> numbered;
    for (const auto& [key, value] : json.items())
        if (auto number = wholeNumber(key))
            if (auto v = floatVector(value)) numbered.emplace_back(*number, std::move(*v));
    // Different keys can name the same number, such as "7" and "+7". The stable sort keeps those
    // in member order, so the exact match below takes the first of them.
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [number, v] : numbered)
        if (number == phonemeCount) return v;
    // Walks from the largest key down, so the first key not above the count is also the closest
    // one below it.
    for (auto it = numbered.rbegin(); it != numbered.rend(); ++it)
        if (it->first <= phonemeCount) return it->second;
    // Reached when there are no numeric keys with vectors or all of them exceed the count.
    for (const auto& [key, value] : json.items())
        if (auto v = floatVector(value)) return v;
    return std::nullopt;
}

// Returns the reason a voice file is unusable as a short phrase that callers can place inside a
// message, or none when it is usable. All vectors must share one length, so whichever of them
// embeddingVector later picks for a phoneme count has the same dimension.
std::optional<std::string> KokoroSynthesizer::checkVoiceFile(const std::string& bytes,
                                                             const std::string& voice,
                                                             std::optional<int> expectedDimension) {
    Json json;
    try {
        json = velto::rt::json::parse(bytes);
    } catch (const std::exception&) {
        return "not JSON";
    }
    if (!json.is_array() && !json.is_object()) return "neither an array nor an object";
    (void)voice;
    // Has to run before the vectors are collected: floatVector drops an array with an out-of-range
    // number, so the file could otherwise pass on its remaining vectors.
    if (hasOutOfRangeValue(json)) return "a value that is not a finite float";
    const auto vectors = allVectors(json);
    if (vectors.empty()) return "no vector of numbers";
    const auto length = vectors.front().size();
    if (length == 0) return "an empty vector";
    for (const auto& v : vectors)
        if (v.size() != length) return "vectors of different lengths";
    if (expectedDimension && static_cast<int>(length) != *expectedDimension)
        return "vector length " + std::to_string(length) + " where " +
               std::to_string(*expectedDimension) + " is expected";
    return std::nullopt;
}

bool KokoroSynthesizer::isVoicePayloadCached(const std::string& voice) {
    auto& caches = voiceCaches();
    std::lock_guard lock(caches.lock);
    return caches.payloads.count(voice) > 0;
}

// Both maps are cleared under one lock. Clearing only the payloads would let loadVoiceEmbedding go
// on serving vectors chosen from the old files.
void KokoroSynthesizer::resetVoiceCaches() {
    auto& caches = voiceCaches();
    std::lock_guard lock(caches.lock);
    caches.payloads.clear();
    caches.vectors.clear();
}

// Returns the parsed file of a voice, from the cache when possible. The lock is not held while the
// file is read, so two threads may both load the same voice, and the later store replaces the
// earlier. Failures are not cached, so the next call tries the file again.
KokoroSynthesizer::VoiceEmbeddingPayload KokoroSynthesizer::loadVoicePayload(
    const std::string& voice) {
    // The name is checked before it is used to find a file or as a cache key.
    if (!KokoroConstants::isValidVoiceName(voice))
        throw TTSError::modelNotFound("Voice embedding unavailable: invalid voice name");
    auto& caches = voiceCaches();
    {
        std::lock_guard lock(caches.lock);
        if (auto it = caches.payloads.find(voice); it != caches.payloads.end()) return it->second;
    }
    // Only the voices folder: a voice is never looked for in the working directory.
    const auto voiceFile = KokoroResourceDownloader::voiceFile(voice);
    const auto& file = voiceFile.path();
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as missing and gives
    // modelNotFound instead of a file system exception.
    if (!fs::exists(file, ec))
        throw TTSError::modelNotFound("Voice embedding unavailable for " + voice + "; checked " +
                                      file.string());
    std::string bytes;
    try {
        bytes = voiceFile.read(KokoroResourceDownloader::voiceMaxBytes);
    } catch (const ModelFile::Error& e) {
        throw TTSError::processingFailed(e.description());
    }
    // Checked before caching, so each cached payload has passed. No dimension is given here
    // because this function does not know it; loadVoiceEmbedding compares the length.
    if (auto problem = checkVoiceFile(bytes, voice, std::nullopt))
        throw TTSError::modelNotFound("Voice embedding unusable for " + voice + " (" + *problem +
                                      "); checked " + file.string());
    VoiceEmbeddingPayload payload{file, velto::rt::json::parse(bytes)};
    std::lock_guard lock(caches.lock);
    caches.payloads[voice] = payload;
    return payload;
}

// Supplies the vector for one voice and phoneme count together with its L2 norm. A miss goes
// through loadVoicePayload and embeddingVector, and the choice is then cached under both keys.
KokoroSynthesizer::VoiceEmbeddingData KokoroSynthesizer::loadVoiceEmbedding(
    const std::string& voice, int phonemeCount, int expectedDimension) {
    std::vector<float> vector;
    auto& caches = voiceCaches();
    bool cached = false;
    {
        std::lock_guard lock(caches.lock);
        if (auto it = caches.vectors.find({voice, phonemeCount}); it != caches.vectors.end()) {
            vector = it->second;
            cached = true;
        }
    }
    // The lookup lock has been released by now, and must be: loadVoicePayload takes the same
    // non-recursive mutex and would deadlock.
    if (!cached) {
        auto payload = loadVoicePayload(voice);
        auto chosen = embeddingVector(payload.json, voice, phonemeCount);
        if (!chosen)
            throw TTSError::modelNotFound("Voice embedding unavailable for " + voice +
                                          "; checked " + payload.sourceURL.string());
        vector = std::move(*chosen);
        std::lock_guard lock(caches.lock);
        caches.vectors[{voice, phonemeCount}] = vector;
    }
    // Applies to cached vectors too, since the cache key does not include the dimension: a vector
    // stored by one call can still be the wrong length for another.
    if (static_cast<int>(vector.size()) != expectedDimension)
        throw TTSError::modelNotFound("Voice embedding for " + voice +
                                      " has unexpected length (expected " +
                                      std::to_string(expectedDimension) + ", got " +
                                      std::to_string(vector.size()) + ")");
    // The norm is the square root of the summed squares, so a vector of 3 and 4 gives 25 and then
    // 5.000 in the log.
    float sum = 0;
    for (float v : vector) sum += v * v;
    const double norm = std::sqrt(static_cast<double>(sum));
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", norm);
    logger().debug("Reusing cached voice embedding: " + voice + ", dim=" +
                   std::to_string(expectedDimension) + ", l2norm=" + text);
    return {voice, std::move(vector), static_cast<float>(norm)};
}

std::map<int, KokoroSynthesizer::VoiceEmbeddingData> KokoroSynthesizer::voiceEmbeddings(
    const std::string& voice, const std::vector<ChunkEntry>& entries, int expectedDimension) {
    // The set removes repeated lengths: chunks with 40, 55 and 40 input ids cause two loads, and
    // callers find the result under a chunk's input id count.
    std::set<int> lengths;
    for (const auto& e : entries) lengths.insert(static_cast<int>(e.inputIds.size()));
    std::map<int, VoiceEmbeddingData> out;
    for (int length : lengths) out[length] = loadVoiceEmbedding(voice, length, expectedDimension);
    return out;
}

// Packs the embedding as a float32 array of shape 1 × N. loadVoiceEmbedding throws unless the
// length equals the model cache's reference dimension, so N matches that dimension and the copy
// fills the array exactly.
std::shared_ptr<velto::platform::ml::MLMultiArray> KokoroSynthesizer::voiceEmbeddingArray(
    const std::string& voice, int phonemeCount) {
    const int dimension = requireModelCache().referenceEmbeddingDimension();
    auto data = loadVoiceEmbedding(voice, phonemeCount, dimension);
    auto array = velto::platform::ml::MLMultiArray::make(
        {1, static_cast<std::int64_t>(data.vector.size())},
        velto::platform::ml::MLMultiArrayDataType::float32);
    std::copy(data.vector.begin(), data.vector.end(), array->data<float>());
    return array;
}

// Input clean-up and lexicon preparation.

std::string KokoroSynthesizer::cleanInputText(std::string_view text) {
    auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto trimmed = tts::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) throw TTSError::processingFailed("Input text is empty");
    std::string out;
    out.reserve(trimmed.size());
    bool inSpace = false;
    for (char c : trimmed) {
        // Skipping a bracket leaves inSpace untouched, so a bracket standing between two spaces
        // leaves one space behind, not two.
        if (KokoroConstants::bracketCharacters.find(c) != std::string_view::npos) continue;
        if (isSpace(static_cast<unsigned char>(c))) {
            if (!inSpace) out.push_back(' ');
            inSpace = true;
            continue;
        }
        inSpace = false;
        out.push_back(c);
    }
    // Removing a bracket at either end can expose a space that the first trim could not see. Text
    // made only of brackets and whitespace ends up empty and is refused here.
    out = tts::trimWhitespaceAndNewlines(out);
    if (out.empty()) throw TTSError::processingFailed("Input text is empty after stripping parentheses");
    return out;
}

void KokoroSynthesizer::loadLexiconAssets() {
    const auto folder = KokoroModels::defaultCacheDirectory() / "Models" / "kokoro";
    auto& vocabulary = KokoroVocabulary::shared();
    // The vocabulary must be loaded first: vocabulary() does not load by itself and would give an
    // empty map, hence an empty set of allowed tokens.
    if (!vocabulary.isLoaded()) vocabulary.loadVocabulary();
    TtsTokenSet allowed;
    for (const auto& [token, id] : *vocabulary.vocabulary()) allowed.insert(token);
    lexiconCache().ensureLoaded(folder, allowed);
}

// Works only while a context with lexicon assets is bound; without one it throws instead of
// falling back to loading them directly.
void KokoroSynthesizer::ensureLexiconAssets() {
    auto* assets = context().lexiconAssets;
    if (!assets)
        throw TTSError::processingFailed(
            "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
            "withLexiconAssets(_:operation:).");
    assets->ensureLexiconCache();
}

// Splits the text at ASCII whitespace and looks up each word's normalised key in the lexicon. If
// all are found, the G2P models are not touched; a single unknown word makes them required, and
// failure to load them becomes an error naming some of the words.
void KokoroSynthesizer::validateG2PCoverage(std::string_view text) {
    const auto lexicon = lexiconCache().wordToPhonemes();
    std::vector<std::string> oov;
    std::string word;
    auto flush = [&] {
        // Eight unknown words are plenty for the message, so later words are discarded without a
        // lookup. Repeats count towards the eight.
        if (word.empty() || oov.size() >= 8) return word.clear();
        auto key = TtsCustomLexicon::normalizedKey(word);
        word.clear();
        if (key.empty() || lexicon->count(key)) return;
        oov.push_back(key);
    };
    for (char c : text) {
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            flush();
        else
            word.push_back(c);
    }
    // The last word usually has no whitespace after it, so it must be flushed by hand.
    flush();
    if (oov.empty()) return;
    std::set<std::string> distinct(oov.begin(), oov.end());
    std::string list;
    int taken = 0;
    for (const auto& w : distinct) {
        // At most five words are listed, in sorted order because they come from a set.
        if (taken++ == 5) break;
        list += (list.empty() ? "" : ", ") + w;
    }
    try {
        G2PModel::shared().ensureModelsLoaded();
    } catch (const velto::rt::CancellationError&) {
        // Cancellation is passed on as it is, so that callers can tell it from a real model
        // failure.
        throw;
    } catch (const std::exception& e) {
        throw TTSError::processingFailed("G2P models unavailable but required for OOV words (" +
                                         list + "): " + velto::rt::describe(e));
    }
}

// Adds up file sizes below a folder on a best-effort basis, without raising file system errors: a
// folder that cannot be opened counts as 0, and an error during the walk ends it with the total so
// far.
std::int64_t KokoroSynthesizer::folderSize(const fs::path& folder) {
    std::int64_t total = 0;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(folder, ec);
    if (ec) return 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A separate error code per item keeps one unreadable entry from ending the walk; that
        // entry simply adds nothing.
        std::error_code itemError;
        if (it->is_directory(itemError) || itemError) continue;
        const auto size = it->file_size(itemError);
        if (!itemError) total += static_cast<std::int64_t>(size);
    }
    return total;
}

}  // namespace sonaro

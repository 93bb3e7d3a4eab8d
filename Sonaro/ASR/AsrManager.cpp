/*
 * Turns windows of audio samples into tokens, text and timings by running the preprocessor,
 * encoder and TDT decoder in sequence. A window's samples sit in an array borrowed from the shared
 * cache, the encoder's frames go to a decoder built for that window, and the context carried
 * between windows lives in the decoder state passed in. Models must be installed before a window
 * can run, and a decoder state is primed by one decoder run on a zeroed state. Streaming chunks
 * take the stored state of their audio source and have tokens removed that repeat the previous
 * chunk's end. The remaining helpers turn token ids, frames and confidences into the parts of a
 * result.
 */
#include "Sonaro/ASR/AsrManager.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Shared/ASRConstants.h"
#include "Sonaro/Shared/ML/MLArrayCache.h"
#include "runtime/Task.h"

namespace sonaro {

namespace {

using velto::rt::Task;

constexpr std::int64_t windowSamples = ASRConstants::maxModelSamples;
constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
// Encoder frame numbers become seconds through this factor, so frame 25 starts at 2.0 s.
constexpr double frameSeconds = 0.08;
constexpr const char* wordMark = "\xE2\x96\x81";  // U+2581

// Replaces the three-byte mark by one space and copies other bytes as they are, so "▁the" becomes
// " the". Near the end of the text, compare() sees fewer than three bytes and finds no match, so a
// cut-off mark is copied through.
std::string replaceWordMarks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, wordMark) == 0) {
            out += ' ';
            i += 3;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Bytes of the space separator (or tab, or, when asked, line break) at `at`, else 0.
std::size_t spaceAt(const std::string& s, std::size_t at, bool lineBreaks) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || c == '\t') return 1;
    if (lineBreaks && (c == '\n' || c == '\r' || c == '\v' || c == '\f')) return 1;
    // compare() stops at the end of the string, so a sequence cut off there does not match and
    // nothing is read past it.
    auto starts = [&](const char* seq, std::size_t n) { return s.compare(at, n, seq) == 0; };
    if (starts("\xC2\xA0", 2)) return 2;                           // U+00A0
    if (lineBreaks && starts("\xC2\x85", 2)) return 2;             // U+0085
    if (starts("\xE1\x9A\x80", 3) || starts("\xE2\x80\xAF", 3) ||  // U+1680, U+202F
        starts("\xE2\x81\x9F", 3) || starts("\xE3\x80\x80", 3))    // U+205F, U+3000
        return 3;
    if (lineBreaks && (starts("\xE2\x80\xA8", 3) || starts("\xE2\x80\xA9", 3))) return 3;
    // The line and paragraph separators and U+202F share the lead bytes E2 80 but end in A8, A9
    // and AF, outside this range. The zero-width space U+200B ends in 8B and is therefore not
    // counted as a space.
    if (at + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[at + 1]) == 0x80) {
        const auto d = static_cast<unsigned char>(s[at + 2]);
        if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000 ... U+200A
    }
    return 0;
}

// Finds a separator backwards by trying starts one, two and three bytes before `end`. The width
// found must equal the distance, so that the separator finishes exactly at `end`. Without that
// test, a one-byte space followed by other bytes would count as ending there.
std::size_t spaceEndingAt(const std::string& s, std::size_t end, bool lineBreaks) {
    for (std::size_t n = 1; n <= 3 && n <= end; ++n)
        if (spaceAt(s, end - n, lineBreaks) == n) return n;
    return 0;
}

// Trimmed of Unicode space separators and tabs (and line breaks when asked) at both ends.
std::string trimSpaces(const std::string& s, bool lineBreaks) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        const auto n = spaceAt(s, begin, lineBreaks);
        if (!n) break;
        begin += n;
    }
    // A string made up of separators is used up by the first loop, which leaves begin equal to
    // end; this loop is then skipped and the result is empty.
    while (end > begin) {
        const auto n = spaceEndingAt(s, end, lineBreaks);
        if (!n) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// Writes a token range for the log, for example "[5, 9]", and "[]" for an empty range.
std::string bracketed(std::vector<std::int64_t>::const_iterator begin,
                      std::vector<std::int64_t>::const_iterator end) {
    std::string out = "[";
    for (auto it = begin; it != end; ++it) out += (it == begin ? "" : ", ") + std::to_string(*it);
    return out + "]";
}

// Hands the window's sample array back to the shared cache on every way out of a pass.
struct ReturnToCache {
    std::shared_ptr<MLMultiArray> array;
    ~ReturnToCache() {
        if (array) MLArrayCache::shared().returnArray(std::move(array));
    }
};

}  // namespace

// MARK: - State and models

std::shared_ptr<AsrManager> AsrManager::make(ASRConfig config) {
    // The constructor is private, which rules out std::make_shared. Ownership by a shared_ptr
    // matters because progressHandler() relies on weak_from_this().
    return std::shared_ptr<AsrManager>(new AsrManager(std::move(config)));
}

// In the body the name config means the parameter, which has already been moved from; read
// this->config if the settings are needed here.
AsrManager::AsrManager(ASRConfig config)
    : config(std::move(config)),
      microphoneDecoderState(TdtDecoderState::make()),
      systemDecoderState(TdtDecoderState::make()) {
    // A full window of samples, a length input and a decoder state array: the first
    // transcription finds them pooled.
    MLArrayCache::shared().prewarm(
        {{{1, windowSamples}, MLMultiArrayDataType::float32},
         {{1}, MLMultiArrayDataType::int32},
         {{2, 1, ASRConstants::decoderHiddenSize}, MLMultiArrayDataType::float32}});
    progressEmitter->ensureSession();
}

void AsrManager::initialize(AsrModels models) {
    logger.info("Initializing AsrManager with provided models");
    // The whole set is copied before the vocabulary is moved out of the parameter further down, so
    // the recorded set keeps its own vocabulary.
    asrModels = models;
    preprocessorModel = models.preprocessor;
    encoderModel = models.encoder;
    decoderModel = models.decoder;
    jointModel = models.joint;
    vocabulary = std::move(models.vocabulary);
    logger.info("Token duration optimization model loaded successfully");
    logger.info("AsrManager initialized successfully with provided models");
}

bool AsrManager::isAvailable() const {
    const bool core = encoderModel && decoderModel && jointModel;
    // cleanup() leaves asrModels set, so after it the preprocessor still belongs to the test.
    return asrModels ? core && preprocessorModel : core;
}

void AsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                             const CtcModels& ctcModels,
                                             std::optional<VocabularyRescorer::Config> config) {
    // Both vocabulary and config are the parameters here, not the members of the same names: the
    // terms to boost, not the map from token ids to pieces. The assignment happens after
    // configure() has returned, so an exception from it leaves boosting_ as it was.
    boosting_ = VocabularyBoosting::configure(std::move(vocabulary), ctcModels, config, logger);
}

void AsrManager::disableVocabularyBoosting() {
    boosting_.reset();
    logger.info("Vocabulary boosting disabled");
}

// The model is checked before the reset, so a missing decoder leaves the state as it was. If the
// prediction itself throws, the state has been reset but not primed.
void AsrManager::initializeDecoderState(TdtDecoderState& state) {
    if (!decoderModel) throw ASRError::notInitialized();
    state.reset();
    auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    // The priming run feeds a single target, token 0, with a target length of 1, together with the
    // state's own hidden and cell arrays.
    targets->setValue(0, 0);
    auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    targetLength->setValue(0, 1);
    auto input = MLDictionaryFeatureProvider::withArrays({{"targets", targets},
                                                          {"target_length", targetLength},
                                                          {"h_in", state.hiddenState},
                                                          {"c_in", state.cellState}});
    auto prediction = decoderModel->prediction(*input, predictionOptions);
    // Stores the outputs of the priming run, so decoding starts from what the decoder produced and
    // not from zeros.
    state.update(*prediction);
}

void AsrManager::resetDecoderState(AudioSource source) {
    initializeDecoderState(decoderState(source));
}

void AsrManager::resetAllDecoderStates() {
    initializeDecoderState(microphoneDecoderState);
    initializeDecoderState(systemDecoderState);
}

// Both new states are made before either is installed, so a failed allocation leaves the old pair
// in place. No decoder model is needed, unlike in resetAllDecoderStates(), which is why cleanup()
// can call this after releasing the models.
void AsrManager::resetState() {
    auto microphone = TdtDecoderState::make();
    auto system = TdtDecoderState::make();
    microphoneDecoderState = std::move(microphone);
    systemDecoderState = std::move(system);
    MLArrayCache::shared().clear();
}

void AsrManager::cleanup() {
    preprocessorModel.reset();
    encoderModel.reset();
    decoderModel.reset();
    jointModel.reset();
    disableVocabularyBoosting();
    resetState();
    logger.info("AsrManager resources cleaned up");
}

// Pairs timings with token ids by index, so both lists must be in the same order. Ids that are
// unknown or have an empty piece are left out of both text and timings. Pieces "▁hel", "lo" and
// "▁you" give the text "hello you", while the timings keep " hel", "lo" and " you" with their
// leading spaces.
std::pair<std::string, std::vector<TokenTiming>> AsrManager::textFromTokens(
    const std::vector<std::int64_t>& tokenIds, const std::vector<TokenTiming>& timings) const {
    if (tokenIds.empty()) return {};
    std::string joined;
    std::vector<TokenTiming> kept;
    for (std::size_t i = 0; i < tokenIds.size(); ++i) {
        auto it = vocabulary.find(tokenIds[i]);
        if (it == vocabulary.end() || it->second.empty()) continue;
        joined += it->second;
        if (i < timings.size()) {
            const auto& t = timings[i];
            kept.push_back(
                {replaceWordMarks(it->second), tokenIds[i], t.startTime, t.endTime, t.confidence});
        }
    }
    // The marks are replaced over the joined string, and line breaks at its ends survive because
    // the trimming is asked to handle spaces and tabs alone.
    return {trimSpaces(replaceWordMarks(joined), false), std::move(kept)};
}

std::shared_ptr<MLDictionaryFeatureProvider> AsrManager::preparePreprocessorInput(
    std::span<const float> samples, std::optional<std::int64_t> validLength) {
    const auto n = static_cast<std::int64_t>(samples.size());
    auto audio = MLArrayCache::shared().getArray({1, n}, MLMultiArrayDataType::float32);
    writeElements(*audio, 0, samples.data(), n);
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // The length tells how much of the array is audio: a 240000-sample window holding 32000 valid
    // samples carries 32000 here, which leaves the zero filling out.
    length->setValue(0, static_cast<double>(validLength.value_or(n)));
    return MLDictionaryFeatureProvider::withArrays(
        {{"audio_signal", audio}, {"audio_length", length}});
}

// MARK: - One window

std::pair<TdtHypothesis, std::int64_t> AsrManager::runWindowInference(
    std::span<const float> paddedSamples, std::optional<std::int64_t> validLength,
    std::optional<std::int64_t> audioFrameCount, TdtDecoderState& state,
    std::int64_t frameAdjustment, bool isLastChunk, std::int64_t globalFrameOffset) {
    auto input = preparePreprocessorInput(paddedSamples, validLength);
    // The guard is created before the model check, so that a throw there also returns the array.
    // Being declared ahead of the later providers, it is destroyed after them, once the
    // predictions that read the samples are over.
    ReturnToCache signal{input->featureValue("audio_signal")->multiArrayValue()};

    if (!preprocessorModel || !encoderModel) throw ASRError::notInitialized();
    // Cancellation is checked ahead of both the preprocessor and the encoder. The decoder state is
    // handed on no earlier than decode(), so a run cancelled here leaves it alone.
    Task::checkCancellation();
    auto preprocessorOutput = preprocessorModel->prediction(*input, predictionOptions);
    auto encoderInput = assembleEncoderInput(*encoderModel, preprocessorOutput, input);
    Task::checkCancellation();
    auto encoderOutput = encoderModel->prediction(*encoderInput, predictionOptions);

    auto frames = encoderOutput->featureValue("encoder");
    if (!frames || !frames->multiArrayValue())
        throw ASRError::processingFailed("Invalid encoder output");
    auto lengthValue = encoderOutput->featureValue("encoder_length");
    if (!lengthValue || !lengthValue->multiArrayValue() ||
        lengthValue->multiArrayValue()->count() < 1)
        throw ASRError::processingFailed("Invalid encoder output length");
    const double rawLength = lengthValue->multiArrayValue()->value(0);
    // The test is written as a negated range so that NaN fails too, as comparisons with NaN are
    // false. The upper bound keeps the conversion to an integer defined.
    if (!(rawLength >= 0 && rawLength <= 1.0e9))
        throw ASRError::processingFailed("Invalid encoder output length");
    const auto encoderFrameCount = static_cast<std::int64_t>(rawLength);

    // Counts the frames that hold audio, apart from the encoder's own count. A count given by the
    // caller wins, then the valid length, then the whole span. With 32000 valid samples, 2 s at
    // 0.08 s a frame makes 25 frames, however long the padded window is.
    const std::int64_t audioFrames = audioFrameCount.value_or(ASRConstants::calculateEncoderFrames(
        validLength.value_or(static_cast<std::int64_t>(paddedSamples.size()))));

    if (!asrModels || !decoderModel || !jointModel) throw ASRError::notInitialized();
    ASRConfig decoderConfig = config;
    // Version 2 models are decoded with blank id 1024 whatever the configuration says. The member
    // config is const, so a changed copy is built that keeps the sample rate and the other TDT
    // settings; a configuration that already has 1024 is used as it is.
    if (asrModels->version == AsrModelVersion::v2 && config.tdtConfig.blankId != 1024) {
        TdtConfig tdt = config.tdtConfig;
        tdt.blankId = 1024;
        decoderConfig = ASRConfig{config.sampleRate, tdt, true, 480000};
    }
    // A new decoder is built for each window, so what has to survive from one window to the next
    // must be in `state` or in the arguments.
    TdtDecoderV3 decoder(decoderConfig);
    auto hypothesis =
        decoder.decode(frames->multiArrayValue(), encoderFrameCount, audioFrames, *decoderModel,
                       *jointModel, state, frameAdjustment, isLastChunk, globalFrameOffset);
    return {std::move(hypothesis), encoderFrameCount};
}

std::shared_ptr<MLFeatureProvider> AsrManager::assembleEncoderInput(
    const MLModel& encoder, const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
    const std::shared_ptr<MLFeatureProvider>& fallback) const {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    // An encoder that declares no inputs also counts as complete, since all_of is true for an
    // empty range. In the complete case the preprocessor's provider itself is returned, without
    // building a dictionary.
    const bool complete = std::all_of(inputs.begin(), inputs.end(), [&](const auto& entry) {
        return preprocessorOutput->featureValue(entry.first) != nullptr;
    });
    if (complete) return preprocessorOutput;
    MLDictionaryFeatureProvider::Dictionary features;
    for (const auto& [name, description] : inputs) {
        auto value = preprocessorOutput->featureValue(name);
        // The preprocessor's value wins when both providers have the name. runWindowInference()
        // passes the preprocessor's input as the fallback, so an encoder that declares
        // "audio_length" can still get it when the preprocessor does not output it.
        if (!value) value = fallback->featureValue(name);
        if (!value) {
            auto join = [](const std::set<std::string>& names) {
                std::string out;
                for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
                return out;
            };
            throw ASRError::processingFailed(
                "Missing required encoder input: " + name +
                ". Available inputs: " + join(preprocessorOutput->featureNames()) +
                ", fallback inputs: " + join(fallback->featureNames()));
        }
        features[name] = value;
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

std::vector<TokenTiming> AsrManager::buildTokenTimings(
    const std::vector<std::int64_t>& tokenIds, const std::vector<std::int64_t>& frames,
    const std::vector<float>& confidences, const std::vector<std::int64_t>& durations) const {
    const std::size_t n = tokenIds.size();
    // Frames and confidences must match the tokens one to one, otherwise there are no timings at
    // all. Durations are treated more loosely: an empty list means none are known, and a shorter
    // one cuts the output to its length.
    if (n == 0 || frames.size() != n || confidences.size() != n) return {};
    const bool withDurations = !durations.empty();
    struct Record {
        std::int64_t token, frame, duration;
        float confidence;
    };
    std::vector<Record> records;
    const std::size_t count = withDurations ? std::min(n, durations.size()) : n;
    for (std::size_t i = 0; i < count; ++i)
        records.push_back(
            {tokenIds[i], frames[i], withDurations ? durations[i] : 0, confidences[i]});
    // The sort is stable, so tokens on the same frame stay in decoding order.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.frame < b.frame; });

    std::vector<TokenTiming> timings;
    timings.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        const double start = static_cast<double>(r.frame) * frameSeconds;
        double end;
        if (withDurations && r.duration > 0) {
            // A token at frame 10 lasting 3 frames runs from 0.80 s to 1.04 s.
            end = start + std::max(frameSeconds, static_cast<double>(r.duration) * frameSeconds);
        } else {
            // Without a positive duration the token lasts one frame or until the next token
            // starts, whichever is later. At frame 10 with the next token at frame 14 it runs from
            // 0.80 s to 1.12 s; with the next one also at frame 10, or with no next one, it ends
            // at 0.88 s.
            end = start + frameSeconds;
            if (i + 1 < records.size())
                end = std::max(end, static_cast<double>(records[i + 1].frame) * frameSeconds);
        }
        end = std::max(end, start + 0.001);
        auto it = vocabulary.find(r.token);
        // An id outside the vocabulary is kept under a made-up name such as "token_57", whereas
        // textFromTokens() drops it. The timings can therefore hold entries that the text lacks.
        std::string text = it != vocabulary.end() ? it->second : "token_" + std::to_string(r.token);
        timings.push_back({replaceWordMarks(std::move(text)), r.token, start, end, r.confidence});
    }
    return timings;
}

float AsrManager::resultConfidence(const std::string& text, const std::vector<float>& confidences,
                                   std::size_t tokenCount) const {
    // Line breaks are trimmed as well, so a text of nothing but white space scores 0.1 whatever
    // the confidences are.
    if (trimSpaces(text, true).empty()) return 0.1f;
    if (!confidences.empty() && confidences.size() == tokenCount) {
        const auto mean =
            static_cast<float>(std::accumulate(confidences.begin(), confidences.end(), 0.0) /
                               static_cast<double>(confidences.size()));
        // Confidences 0.9 and 0.7 give 0.8, while a mean of 0.05 is raised to 0.1.
        return std::max(std::min(mean, 1.0f), 0.1f);
    }
    logger.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
}

ASRResult AsrManager::applyVocabularyRescoring(const ASRResult& result,
                                               std::span<const float> samples) const {
    if (!boosting_) return result;
    return boosting_->apply(result, samples, VocabularyBoosting::Source::batch, logger);
}

AsrManager::StreamingChunkResult AsrManager::recognizeStreamingChunk(
    std::vector<float> samples, AudioSource source, const std::vector<std::int64_t>& previousTokens,
    bool isLastChunk) {
    // Inference runs on this local state, which is assigned back after runWindowInference() has
    // returned; an exception or a cancellation skips that assignment.
    TdtDecoderState working = decoderState(source);
    const auto count = static_cast<std::int64_t>(samples.size());
    std::int64_t validLength = count;
    // While no tokens have come before, the audio is rounded to whole encoder frames and the added
    // zeros count as valid. This holds for the first chunk and also for later ones as long as the
    // caller passes no previous tokens.
    if (previousTokens.empty()) {
        const std::int64_t frames = ASRConstants::calculateEncoderFrames(count);
        // The bound keeps the rounded length within the window: at 1280 samples a frame, 187
        // frames are 239360 samples, while 188 would be 240640, more than 240000.
        if (count % frameSamples != 0 && frames <= 187) {
            samples.resize(static_cast<std::size_t>(frames * frameSamples), 0.0f);
            validLength = frames * frameSamples;
        }
    }
    // These zeros only fill the window; validLength stays as it is, so they are not counted as
    // audio.
    if (static_cast<std::int64_t>(samples.size()) < windowSamples)
        samples.resize(static_cast<std::size_t>(windowSamples), 0.0f);

    auto [hypothesis, encoderFrameCount] =
        runWindowInference(samples, validLength, std::nullopt, working, 0, isLastChunk, 0);
    decoderState(source) = working;

    StreamingChunkResult out{std::move(hypothesis.ySequence), std::move(hypothesis.timestamps),
                             std::move(hypothesis.tokenConfidences), encoderFrameCount};
    if (!previousTokens.empty() && !out.tokens.empty()) {
        auto [kept, removed] = trimRepeatedBoundaryTokens(previousTokens, out.tokens, 12);
        if (removed >= 1) {
            out.tokens = std::move(kept);
            // Removes as many entries from the front as tokens were removed, so that index i still
            // means the same token in the three lists. The minimum keeps the erase in range for a
            // list shorter than that.
            auto drop = [&](auto& list) {
                list.erase(list.begin(),
                           list.begin() + std::min<std::int64_t>(
                                              removed, static_cast<std::int64_t>(list.size())));
            };
            drop(out.timestamps);
            drop(out.confidences);
        }
    }
    return out;
}

// Works in three stages: a single repeated boundary token, an exact overlap of previous end and
// current start, then a looser search near the boundary. What is returned is a tail of `current`,
// and the count is exactly the number of tokens cut from its front, which
// recognizeStreamingChunk() relies on to cut the other lists.
std::pair<std::vector<std::int64_t>, std::int64_t> AsrManager::trimRepeatedBoundaryTokens(
    const std::vector<std::int64_t>& previous, const std::vector<std::int64_t>& current,
    std::int64_t maxOverlap) const {
    std::vector<std::int64_t> cur = current;
    std::int64_t removed = 0;
    // A single repeated token is dropped just when the decoder class rates it a boundary token,
    // since the later stages need runs of two or more. If 9 is such a token, previous [4, 9] and
    // current [9, 5] leave [5] with 1 removed.
    if (!previous.empty() && !cur.empty() && previous.back() == cur.front() &&
        TdtDecoderV3::isBoundaryToken(cur.front())) {
        cur.erase(cur.begin());
        removed = 1;
    }
    const auto prevCount = static_cast<std::int64_t>(previous.size());
    const auto curCount = static_cast<std::int64_t>(cur.size());
    std::int64_t limit = std::min(maxOverlap, curCount);
    if (prevCount <= 1 || limit <= 1) return {cur, removed};
    // Capping by both list sizes keeps the iterator arithmetic in the loops below within the
    // lists.
    limit = std::min({limit, prevCount, std::int64_t{15}});

    // The longest overlap is tried first, so a short match cannot hide a longer one. Previous [5,
    // 8, 2, 6] and current [2, 6, 9] fail at length 3 and match at length 2, leaving [9].
    for (std::int64_t L = limit; L >= 2; --L) {
        if (std::equal(previous.end() - L, previous.end(), cur.begin())) {
            logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(L) + ": " +
                         bracketed(cur.begin(), cur.begin() + L));
            return {std::vector<std::int64_t>(cur.begin() + L, cur.end()), removed + L};
        }
    }
    const std::int64_t boundarySearch = config.tdtConfig.boundarySearchFrames;
    // The looser search looks at the last 15 previous tokens at most: with 20 of them it starts at
    // index 5.
    const std::int64_t searchStart = prevCount - std::min(prevCount, std::int64_t{15});
    for (std::int64_t L = limit; L >= 2; --L) {
        for (std::int64_t p = searchStart; p + L <= prevCount; ++p) {
            // The setting is applied to token positions in `current`, and a value of zero or less
            // turns this search off. The other bound leaves room for L tokens after the start.
            const std::int64_t currentStarts = std::min(curCount - L + 1, boundarySearch);
            for (std::int64_t c = 0; c < currentStarts; ++c) {
                if (!std::equal(previous.begin() + p, previous.begin() + p + L, cur.begin() + c))
                    continue;
                logger.debug("Found duplicate sequence length=" + std::to_string(L) +
                             " at currStart=" + std::to_string(c) + ": " +
                             bracketed(cur.begin() + c, cur.begin() + c + L) +
                             " (boundarySearch=" + std::to_string(boundarySearch) + ")");
                // Tokens ahead of the match go as well. Previous [4, 7, 1, 3] and current [8, 7,
                // 1, 6] share 7, 1 at c = 1, so 8, 7 and 1 are cut, [6] is left and the count
                // grows by 3, given a search range of at least 2.
                return {std::vector<std::int64_t>(cur.begin() + c + L, cur.end()), removed + c + L};
            }
        }
    }
    return {cur, removed};
}

}  // namespace sonaro

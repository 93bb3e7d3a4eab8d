/*
 * Advances the streaming state after each model run and returns the chunk's confirmed and
 * tentative predictions. Core embeddings enter the FIFO; when it overflows, its oldest frames feed
 * the silence mean and move to the speaker cache, which is compressed to a fixed length when it
 * overflows in turn. Compression scores every cached frame per speaker, boosts the best, reserves
 * places for silence and keeps the highest. Embeddings and predictions are flat arrays with one
 * row per frame, and the lengths in the state must agree with them.
 */
#include "Sonaro/Diarizer/Sortformer/SortformerStateUpdater.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dsp/Vector.h"

namespace sonaro {

namespace dsp = velto::platform::dsp;

namespace {
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float ln2 = 0.6931472f;

std::vector<float> rows(const std::vector<float>& values, std::int64_t width, std::int64_t first,
                        std::int64_t count) {
    const auto begin = values.begin() + first * width;
    return std::vector<float>(begin, begin + count * width);
}

// The `k` best (index, value) candidates in enumeration order: a candidate enters only with a
// value strictly above the lowest kept one, so ties stay with the earlier candidate.
class BoundedTopList {
public:
    explicit BoundedTopList(std::size_t k) : k_(k) { entries_.reserve(k + 1); }
    void offer(std::int64_t index, float value) {
        if (k_ == 0) return;
        if (entries_.size() == k_) {
            if (!(value > entries_.back().second)) return;
            entries_.pop_back();
        }
        // Insert after every kept entry with a greater or equal value.
        auto it = std::upper_bound(entries_.begin(), entries_.end(), value,
                                   [](float v, const auto& e) { return v > e.second; });
        entries_.insert(it, {index, value});
    }
    const std::vector<std::pair<std::int64_t, float>>& entries() const { return entries_; }

private:
    std::size_t k_;
    // Kept in descending order, so the last entry is the one to beat once the list is full.
    std::vector<std::pair<std::int64_t, float>> entries_;
};
}  // namespace

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              const std::vector<float>& chunk,
                                                              const std::vector<float>& preds,
                                                              std::int64_t lc,
                                                              std::int64_t rc) const {
    const auto n = config_.numSpeakers, D = config_.preEncoderDims;
    const auto S = state.spkcacheLength, F = state.fifoLength;
    const auto predCount = static_cast<std::int64_t>(preds.size());
    // A state emptied by clean-up has no silence mean; it starts again as a fresh one does.
    if (static_cast<std::int64_t>(state.meanSilenceEmbedding.size()) != D) {
        state.meanSilenceEmbedding.assign(static_cast<std::size_t>(D), 0.0f);
        state.silenceFrameCount = 0;
    }

    if (F > 0) {
        const auto need = n * (S + F);
        if (predCount < need)
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for FIFO in streaming update: " + std::to_string(need) +
                " > " + std::to_string(predCount));
        // The model has scored the FIFO frames again in this run, so the fresh rows replace the
        // stored ones.
        state.fifoPreds = rows(preds, n, S, F);
    }

    const auto frames = static_cast<std::int64_t>(chunk.size()) / D;
    // The core is what both contexts leave over: 14 - 1 - 7 = 6, or 13 - 0 - 7 = 6 for a first
    // chunk. Too few frames make it negative, which is refused below.
    const auto core = frames - lc - rc;
    const auto end = D * (lc + core);
    if (static_cast<std::int64_t>(chunk.size()) < end || core < 0 || lc < 0 || rc < 0)
        throw SortformerError::insufficientChunkLength(
            "Not enough chunk embeddings for streaming update: " + std::to_string(end) + " > " +
            std::to_string(chunk.size()));
    // Prediction rows run cache, FIFO, then chunk. With S = 188, F = 40, lc = 1, a core of 6 and
    // rc = 7, rows 229 to 234 are confirmed, 235 to 241 tentative, and 242 * 4 = 968 values are
    // needed.
    const auto base = S + F + lc;
    if (predCount < n * (base + core + rc)) {
        const bool coreFits = predCount >= n * (base + core);
        throw SortformerError::insufficientPredsLength(
            (coreFits ? "Not enough predictions for tentative predictions in streaming update: " +
                            std::to_string(n * (base + core + rc))
                      : "Not enough predictions for chunk in streaming update: " +
                            std::to_string(n * (base + core))) +
            " > " + std::to_string(predCount));
    }
    auto confirmed = rows(preds, n, base, core);
    auto tentative = rows(preds, n, base + core, rc);

    // The checks above come first so that a throw leaves the FIFO and cache embeddings and their
    // lengths unchanged.
    state.fifo.insert(state.fifo.end(), chunk.begin() + lc * D, chunk.begin() + (lc + core) * D);
    state.fifoLength += core;
    if (state.fifoPreds)
        state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());
    else
        state.fifoPreds = confirmed;

    if (state.fifoLength > config_.fifoLen) {
        // Moves out a whole period at once, so that small chunks do not each cause a cache update.
        // With the defaults the FIFO reaches 42, gives up max(31, 2) = 31 frames and keeps 11. The
        // next line applies when fewer frames are held than the period asks for.
        auto popOutLen = std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen);
        popOutLen = std::min(popOutLen, state.fifoLength);
        std::vector<float> popOutEmbs(state.fifo.begin(), state.fifo.begin() + popOutLen * D);
        const auto availablePredRows =
            std::min<std::int64_t>(popOutLen, static_cast<std::int64_t>(state.fifoPreds->size()) / n);
        std::vector<float> popOutPreds = rows(*state.fifoPreds, n, 0, availablePredRows);
        updateSilenceProfile(state, popOutEmbs.data(), popOutPreds, popOutLen);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + popOutLen * D);
        state.fifoPreds->erase(state.fifoPreds->begin(),
                               state.fifoPreds->begin() + availablePredRows * n);
        state.fifoLength -= popOutLen;

        state.spkcache.insert(state.spkcache.end(), popOutEmbs.begin(), popOutEmbs.end());
        state.spkcacheLength += popOutLen;
        if (state.spkcachePreds)
            state.spkcachePreds->insert(state.spkcachePreds->end(), popOutPreds.begin(),
                                        popOutPreds.end());
        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // Cache predictions are first stored at the first overflow, taken from this run's
                // leading S rows: with the defaults 186 rows plus 31 popped ones make 217. Later
                // overflows extend the stored rows instead of reading new ones.
                auto cachePreds = rows(preds, n, 0, S);
                cachePreds.insert(cachePreds.end(), popOutPreds.begin(), popOutPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpeakerCache(state);
        }
    }
    return {std::move(confirmed), std::move(tentative), n};
}

// Keeps a running mean over frames whose speaker probabilities sum to less than the threshold.
// With a mean of 2 over 3 frames, a new value of 6 gives (2 * 3 + 6) / 4 = 3.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state,
                                                  const float* embs,
                                                  const std::vector<float>& preds,
                                                  std::int64_t count) const {
    const auto n = config_.numSpeakers, D = config_.preEncoderDims;
    if (static_cast<std::int64_t>(state.meanSilenceEmbedding.size()) < D) return;
    for (std::int64_t i = 0; i < count; ++i) {
        float sum = 0;
        for (std::int64_t s = 0; s < n; ++s) {
            const auto index = static_cast<std::size_t>(i * n + s);
            if (index < preds.size()) sum += preds[index];
        }
        if (!(sum < config_.silenceThreshold)) continue;
        const auto c = static_cast<float>(state.silenceFrameCount);
        for (std::int64_t j = 0; j < D; ++j) {
            auto& mean = state.meanSilenceEmbedding[static_cast<std::size_t>(j)];
            mean = (mean * c + embs[D * i + j]) / (c + 1);
        }
        ++state.silenceFrameCount;
    }
}

void SortformerStateUpdater::compressSpeakerCache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const auto n = config_.numSpeakers, D = config_.preEncoderDims;
    const auto T = state.spkcacheLength, K = config_.spkcacheLen,
               Z = config_.spkcacheSilFramesPerSpk;
    // Places per speaker besides silence. With K = 188, 4 speakers and Z = 3 this is 47 - 3 = 44,
    // which gives a strong count of 33, a weak count of 66 and a minimum of 22 positive frames.
    const auto perSpeaker = K / n - Z;
    const auto strongCount =
        static_cast<std::int64_t>(config_.strongBoostRate * static_cast<float>(perSpeaker));
    const auto weakCount =
        static_cast<std::int64_t>(config_.weakBoostRate * static_cast<float>(perSpeaker));
    const auto minPosCount =
        static_cast<std::int64_t>(config_.minPosScoresRate * static_cast<float>(perSpeaker));

    const auto& cachePreds = *state.spkcachePreds;
    auto scores = logPredScores(cachePreds, T);
    scores = disableLowScores(cachePreds, std::move(scores), T, minPosCount);
    // Rows from K on all came in with the latest pop, so this slightly favours recent speech.
    for (std::int64_t f = K; f < T; ++f)
        for (std::int64_t s = 0; s < n; ++s) scores[static_cast<std::size_t>(f * n + s)] += config_.scoresBoostLatest;
    if (T > 0 && n > 0) {
        // The second pass ranks scores already raised by the first, so with the defaults a
        // speaker's best 33 usable frames gain 3 * ln2 in total and the next 33 gain ln2.
        if (strongCount > 0) boostTopKScores(scores, std::min(T, strongCount), T, 2 * ln2);
        if (weakCount > 0) boostTopKScores(scores, std::min(T, weakCount), T, ln2);
    }
    // Adds Z rows of infinite score, which outrank all real frames and so reserve 3 * 4 = 12
    // places for silence with the defaults.
    scores.resize(static_cast<std::size_t>((T + Z) * n), std::numeric_limits<float>::infinity());

    const auto top = selectTopKIndices(scores, T + Z, K);
    std::vector<float> cache(static_cast<std::size_t>(K * D), 0.0f);
    std::vector<float> predictions(static_cast<std::size_t>(K * n), 0.0f);
    for (std::int64_t k = 0; k < K; ++k) {
        // Silence places take the mean silence embedding and keep zero predictions, so the next
        // compression rules them out and fills such places anew.
        if (top.disabled[static_cast<std::size_t>(k)]) {
            const auto copy = std::min<std::int64_t>(D, static_cast<std::int64_t>(state.meanSilenceEmbedding.size()));
            std::copy_n(state.meanSilenceEmbedding.begin(), copy, cache.begin() + k * D);
            continue;
        }
        const auto i = top.indices[static_cast<std::size_t>(k)];
        std::copy_n(state.spkcache.begin() + i * D, D, cache.begin() + k * D);
        const auto predCopy =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(cachePreds.size()) - i * n, 0, n);
        std::copy_n(cachePreds.begin() + i * n, predCopy, predictions.begin() + k * n);
    }
    // cachePreds refers to the vector replaced below, so these assignments must follow the last
    // read.
    state.spkcache = std::move(cache);
    state.spkcacheLength = K;
    state.spkcachePreds = std::move(predictions);
}

// A speaker's own log(1 - p) cancels out, leaving ln(2 * p * the product of the others' 1 - p).
// Probabilities 0.9, 0.1, 0, 0 give the first speaker ln(1.62) = 0.48. Two speakers at 0.9 give
// ln(2 * 0.9 * 0.25) = -0.80, as 1 - p is floored at the threshold of 0.25.
std::vector<float> SortformerStateUpdater::logPredScores(const std::vector<float>& preds,
                                                         std::int64_t frames) const {
    const auto n = config_.numSpeakers;
    const float t = config_.predScoreThreshold;
    const auto count = preds.size();
    std::vector<float> a(count), b(count), scores(count);
    dsp::clip(preds.data(), t, 3.4028235e38f, a.data(), count);
    dsp::log(a.data(), a.data(), count);
    dsp::clip(preds.data(), 0.0f, 1 - t, b.data(), count);
    for (auto& v : b) v = std::log1p(-v);
    dsp::subtract(a.data(), b.data(), scores.data(), count);
    for (auto& v : scores) v += ln2;
    for (std::int64_t f = 0; f < frames; ++f) {
        float frameSum = 0;
        for (std::int64_t s = 0; s < n; ++s) frameSum += b[static_cast<std::size_t>(f * n + s)];
        for (std::int64_t s = 0; s < n; ++s) scores[static_cast<std::size_t>(f * n + s)] += frameSum;
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::disableLowScores(const std::vector<float>& preds,
                                                            std::vector<float> scores,
                                                            std::int64_t frames,
                                                            std::int64_t minPosCount) const {
    const auto n = config_.numSpeakers;
    std::vector<std::int64_t> positives(static_cast<std::size_t>(n), 0);
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t s = 0; s < n; ++s) {
            const auto i = static_cast<std::size_t>(f * n + s);
            if (preds[i] > 0.5f && scores[i] > 0) ++positives[static_cast<std::size_t>(s)];
        }
    // Needs the finished counts. A prediction of 0.5 or less is always ruled out; a higher one
    // with a score of zero or less, as in overlap, goes only if the speaker has enough positive
    // frames. With a minimum of 22, a count of 30 drops it and 10 keeps it.
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t s = 0; s < n; ++s) {
            const auto i = static_cast<std::size_t>(f * n + s);
            if (preds[i] <= 0.5f)
                scores[i] = negativeInfinity;
            else if (scores[i] <= 0 && positives[static_cast<std::size_t>(s)] >= minPosCount)
                scores[i] = negativeInfinity;
        }
    return scores;
}

// Picks a speaker's best frames before raising any of them. Ruled-out frames are not offered, so
// fewer than k may be boosted.
void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t k,
                                             std::int64_t frames, float boost) const {
    const auto n = config_.numSpeakers;
    if (k <= 0) return;
    for (std::int64_t s = 0; s < n; ++s) {
        BoundedTopList top(static_cast<std::size_t>(k));
        for (std::int64_t f = 0; f < frames; ++f) {
            const float v = scores[static_cast<std::size_t>(f * n + s)];
            if (v != negativeInfinity) top.offer(f, v);
        }
        for (const auto& [f, v] : top.entries()) scores[static_cast<std::size_t>(f * n + s)] += boost;
    }
}

SortformerStateUpdater::TopK SortformerStateUpdater::selectTopKIndices(
    const std::vector<float>& scores, std::int64_t frames, std::int64_t K) const {
    const auto n = config_.numSpeakers, Z = config_.spkcacheSilFramesPerSpk;
    if (K < 1) return {};
    const auto nNoSil = frames - Z;
    const auto m = std::min(frames * n, K);
    BoundedTopList top(static_cast<std::size_t>(m));
    // The index s * frames + f lets one frame be picked for several speakers, and sorting then
    // groups the picks by speaker and, within a speaker, by time.
    for (std::int64_t s = 0; s < n; ++s)
        for (std::int64_t f = 0; f < frames; ++f)
            top.offer(s * frames + f, scores[static_cast<std::size_t>(f * n + s)]);
    TopK out;
    // maxIndex fills unused places and must exceed every real index so that it sorts last; with
    // 222 rows and 4 speakers the largest is 887.
    out.indices.assign(static_cast<std::size_t>(K), config_.maxIndex);
    const auto& kept = top.entries();
    for (std::size_t j = 0; j < kept.size(); ++j)
        out.indices[j] = kept[j].second == negativeInfinity ? config_.maxIndex : kept[j].first;
    std::sort(out.indices.begin(), out.indices.end());
    out.disabled.assign(static_cast<std::size_t>(K), false);
    for (std::size_t j = 0; j < out.indices.size(); ++j) {
        auto& index = out.indices[j];
        if (index == config_.maxIndex) {
            out.disabled[j] = true;
        } else {
            // Turns the index back into a row: with 222 rows, 227 is row 5 of speaker 1. Rows from
            // nNoSil on are the added silence rows.
            index %= frames;
            if (index >= nNoSil) out.disabled[j] = true;
        }
        if (out.disabled[j]) index = 0;
    }
    return out;
}

// Maps each value into the range 0 to 1, with 0 giving 0.5; an empty input gives an empty result.
std::vector<float> SortformerStateUpdater::applySigmoid(const std::vector<float>& values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return out;
}

}  // namespace sonaro

/*
 * Turns audio samples into text in one pass: mel features, encoder vectors, a token prompt with
 * one placeholder per vector, embeddings with the placeholders replaced, greedy generation, then
 * decoding of the ids. transcribeMel() drives these steps, and the transcribe() overloads lead
 * into it. It takes the lock and checks that models are set; the steps themselves do neither and
 * dereference models_ directly, so a direct caller must set models first. The lock is held for the
 * whole run, so replacing the models waits until a running transcription ends.
 */
#include "Sonaro/ASR/Qwen3/Qwen3AsrManager.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Sonaro/ASR/Qwen3/Qwen3AsrError.h"
#include "runtime/Json.h"

namespace sonaro {

namespace {

using Clock = std::chrono::steady_clock;

// The format must take exactly one double. Output longer than 47 characters is cut off by snprintf
// rather than overrunning the buffer.
std::string fixed(double value, const char* format) {
    char buf[48];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A missing output, one of another type and a null array all end in the same error, so callers can
// dereference the result at once.
std::shared_ptr<MLMultiArray> logitsOf(const MLFeatureProvider& output) {
    auto v = output.featureValue("logits");
    if (!v || v->type() != MLFeatureType::multiArray || !v->multiArrayValue())
        throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
    return v->multiArrayValue();
}

// Only the first vocabSize scores compete. Ties go to the lowest index, a NaN is passed over
// because comparing with it is false, and 0 comes back when no score exceeds minus infinity.
std::int64_t argmax(const MLMultiArray& logits) {
    const std::int64_t n = std::min<std::int64_t>(logits.count(), Qwen3AsrConstants::vocabSize);
    std::int64_t best = 0;
    double bestValue = -INFINITY;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = logits.value(i);
        if (v > bestValue) {
            bestValue = v;
            best = i;
        }
    }
    return best;
}

// UTF-8 scalars of a text; invalid sequences yield nothing for their bytes.
std::vector<char32_t> scalars(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx
        // is 4. Anything else, such as a stray continuation byte, gives 0 and is skipped one byte
        // at a time.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte. For C4 A0, C4 & 1F is 4, then 4 << 6 |
        // 20 (hex) gives 288, which byteDecoder() maps to a space.
        char32_t v = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len; ++k)
            v = (v << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
        out.push_back(v);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

bool isWhite(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Strips ASCII white space only. For a text of nothing but white space the first loop stops at the
// end, so the result is empty.
std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isWhite(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isWhite(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace

// MARK: Rotary positions

Qwen3RoPE::Qwen3RoPE()
    : invFreq_(headDim / 2), cosTable_(maxPosition * headDim), sinTable_(maxPosition * headDim) {
    // Frequency k is ropeTheta to the power -2k/128: 1 for k = 0, and 1/1000 for k = 32, where the
    // exponent is -0.5.
    for (int k = 0; k < headDim / 2; ++k)
        invFreq_[static_cast<std::size_t>(k)] =
            1.0f / std::pow(static_cast<float>(Qwen3AsrConstants::ropeTheta),
                            static_cast<float>(2 * k) / headDim);
    // Row p starts at p * 128 in both tables. Each angle goes into column k and column k + 64, the
    // layout that fill() copies out whole.
    for (int p = 0; p < maxPosition; ++p) {
        float* c = &cosTable_[static_cast<std::size_t>(p) * headDim];
        float* s = &sinTable_[static_cast<std::size_t>(p) * headDim];
        for (int k = 0; k < headDim / 2; ++k) {
            const float a = invFreq_[static_cast<std::size_t>(k)] * static_cast<float>(p);
            c[k] = c[k + headDim / 2] = std::cos(a);
            s[k] = s[k + headDim / 2] = std::sin(a);
        }
    }
}

// Both pointers need room for 128 floats. A position inside the table is a plain copy; any other,
// negative ones included, goes through the same formula the constructor used, so the two paths
// agree.
void Qwen3RoPE::fill(int position, float* cosines, float* sines) const {
    if (position >= 0 && position < maxPosition) {
        std::memcpy(cosines, &cosTable_[static_cast<std::size_t>(position) * headDim],
                    headDim * sizeof(float));
        std::memcpy(sines, &sinTable_[static_cast<std::size_t>(position) * headDim],
                    headDim * sizeof(float));
        return;
    }
    for (int k = 0; k < headDim / 2; ++k) {
        const float a = invFreq_[static_cast<std::size_t>(k)] * static_cast<float>(position);
        cosines[k] = cosines[k + headDim / 2] = std::cos(a);
        sines[k] = sines[k + headDim / 2] = std::sin(a);
    }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::values(int start, int count) const {
    // A count of zero or less yields two empty vectors, and the loop below then does not run.
    std::vector<float> c(static_cast<std::size_t>(std::max(count, 0)) * headDim);
    std::vector<float> s(c.size());
    for (int i = 0; i < count; ++i)
        fill(start + i, &c[static_cast<std::size_t>(i) * headDim],
             &s[static_cast<std::size_t>(i) * headDim]);
    return {std::move(c), std::move(s)};
}

// MARK: Recogniser

void Qwen3AsrManager::loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits) {
    // Loading happens before the lock is taken, so transcriptions can go on with the old models
    // meanwhile. If it throws, models_ has not been touched.
    auto models = Qwen3AsrModels::load(folder, computeUnits);
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
    logger_.info("Qwen3-ASR models (2-model pipeline) loaded successfully");
}

void Qwen3AsrManager::setModels(std::optional<Qwen3AsrModels> models) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
}

bool Qwen3AsrManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

ASRResult Qwen3AsrManager::transcribe(std::vector<float> samples, AudioSource /*source*/) {
    // The clock starts before the inner call takes the lock, so processingTime includes any wait
    // for another transcription.
    const auto start = Clock::now();
    ASRResult result;
    result.text = transcribe(samples, config_.language, config_.maxNewTokens);
    result.duration = static_cast<double>(samples.size()) / Qwen3AsrConstants::sampleRate;
    result.processingTime = since(start);
    return result;
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& samples,
                                        std::optional<Qwen3AsrConstants::Language> language,
                                        int maxNewTokens) {
    std::optional<std::string> text;
    // The enum value travels as its English name, which transcribeMel() resolves back to the same
    // value. The type of text also selects the string overload below; passing the enum on would
    // call this one again.
    if (language) text = std::string(Qwen3AsrConstants::englishName(*language));
    return transcribe(samples, text, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& samples,
                                        const std::optional<std::string>& language,
                                        int maxNewTokens) {
    // transcribeMel() locks the same mutex again on this thread, which is why it has to be
    // recursive. Taking it here already keeps the shared mel extractor to one caller at a time.
    std::lock_guard lock(mutex_);
    auto mel = melExtractor_.compute(samples);
    // This comes before the check for models, so audio that is too short is reported as such even
    // when none are loaded.
    if (mel.empty())
        throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
    return transcribeMel(mel, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribeMel(const std::vector<std::vector<float>>& mel,
                                           const std::optional<std::string>& language,
                                           int maxNewTokens) {
    std::lock_guard lock(mutex_);
    if (!models_) throw Qwen3AsrError::generationFailed("Models not loaded");
    const auto t0 = Clock::now();
    std::optional<Qwen3AsrConstants::Language> resolved;
    // An unknown name is logged but does not fail the call: resolved stays empty and the prompt is
    // built without a language hint.
    if (language) {
        resolved = Qwen3AsrConstants::languageFrom(*language);
        if (!resolved)
            logger_.error("Unknown language '" + *language + "', using automatic detection");
    }
    const auto t1 = Clock::now();
    auto audio = encodeAudio(mel);
    const double audioSeconds = since(t1);
    // The prompt gets exactly as many placeholders as there are audio vectors, which lets
    // embedPrompt() pair them off one to one.
    const auto prompt = buildPrompt(audio.size(), resolved);
    const auto t3 = Clock::now();
    auto embeddings = embedPrompt(prompt, audio);
    const double embedSeconds = since(t3);
    const auto t5 = Clock::now();
    auto ids = generate(embeddings, static_cast<int>(prompt.size()), maxNewTokens,
                        *models_->decoderStateful);
    const double genSeconds = since(t5);
    auto text = decodeTokens(ids);
    logger_.debug(
        "Timing: audio=" + fixed(audioSeconds, "%.2f") + "s embed=" + fixed(embedSeconds, "%.2f") +
        "s gen=" + fixed(genSeconds, "%.2f") + "s total=" + fixed(since(t0), "%.2f") +
        "s prompt=" + std::to_string(prompt.size()) + " decoded=" + std::to_string(ids.size()));
    return text;
}

// Cuts the mel, indexed as [bin][frame], into windows of 100 frames and joins their vectors in
// time order. The first row sets the number of frames. With 250 frames the windows start at 0, 100
// and 200, the last holding 50 frames.
std::vector<std::vector<float>> Qwen3AsrManager::encodeAudio(
    const std::vector<std::vector<float>>& mel) {
    std::vector<std::vector<float>> vectors;
    if (mel.empty() || mel[0].empty()) return vectors;
    const auto frames = static_cast<std::int64_t>(mel[0].size());
    constexpr int window = Qwen3AsrConstants::melFramesPerWindow;
    constexpr int hidden = Qwen3AsrConstants::hiddenSize;
    for (std::int64_t s = 0; s < frames; s += window) {
        const auto n = std::min<std::int64_t>(frames - s, window);
        auto input = MLMultiArray::make({1, Qwen3AsrConstants::numMelBins, window},
                                        MLMultiArrayDataType::float32);
        // The input shape is fixed, so whatever the copy below does not reach must be zero: the
        // tail of a short last window, absent bins, and rows shorter than the first.
        input->fill(0.0);
        float* dst = input->data<float>();
        for (std::size_t r = 0; r < std::min<std::size_t>(mel.size(), Qwen3AsrConstants::numMelBins);
             ++r)
            for (std::int64_t j = 0; j < n; ++j)
                if (s + j < static_cast<std::int64_t>(mel[r].size()))
                    dst[r * window + static_cast<std::size_t>(j)] =
                        mel[r][static_cast<std::size_t>(s + j)];
        auto output = models_->audioEncoder->prediction(
            *MLDictionaryFeatureProvider::withArrays({{"mel_input", input}}));
        auto value = output->featureValue("audio_features");
        if (!value || value->type() != MLFeatureType::multiArray || !value->multiArrayValue())
            throw Qwen3AsrError::encoderFailed("No audio_features output");
        const auto& features = *value->multiArrayValue();
        // A short window keeps one vector per started group of 8 frames, dropping those that cover
        // only padding. 50 frames give (50 + 7) / 8 = 7, so 250 frames give 13 + 13 + 7 = 33
        // vectors.
        const std::int64_t count = n == window ? Qwen3AsrConstants::audioTokensPerWindow
                                               : (n + Qwen3AsrConstants::melFramesPerAudioToken - 1) /
                                                     Qwen3AsrConstants::melFramesPerAudioToken;
        // Checked before the copy, which reads count * 1024 values in row order.
        if (features.count() < count * hidden)
            throw Qwen3AsrError::encoderFailed("No audio_features output");
        for (std::int64_t v = 0; v < count; ++v) {
            std::vector<float> row(hidden);
            for (int i = 0; i < hidden; ++i)
                row[static_cast<std::size_t>(i)] =
                    static_cast<float>(features.value(v * hidden + i));
            vectors.push_back(std::move(row));
        }
    }
    return vectors;
}

// Lays out a system turn with the optional language hint, a user turn holding the audio, and an
// assistant turn left open for the model to continue. The fixed ids number 15, so 33 audio vectors
// make a prompt of 48 tokens, or 56 with the eight ids for English.
std::vector<std::int32_t> Qwen3AsrManager::buildPrompt(
    std::size_t audioTokens, std::optional<Qwen3AsrConstants::Language> language) {
    using namespace Qwen3AsrConstants;
    std::vector<std::int32_t> p{turnStartTokenId, systemRoleTokenId, newlineTokenId};
    if (language) {
        const auto& hint = qwen3LanguageTokenIds().at(*language);
        p.insert(p.end(), hint.begin(), hint.end());
    }
    p.insert(p.end(), {turnEndTokenId, newlineTokenId, turnStartTokenId, userRoleTokenId,
                       newlineTokenId, audioStartTokenId});
    p.insert(p.end(), audioTokens, audioPadTokenId);
    p.insert(p.end(), {audioEndTokenId, turnEndTokenId, newlineTokenId, turnStartTokenId,
                       assistantRoleTokenId, newlineTokenId});
    return p;
}

// Looks up an embedding for every prompt token, then overwrites the placeholder rows with audio
// vectors in order. Placeholders left over once the vectors run out keep their own embedding, and
// surplus vectors are ignored.
std::vector<std::vector<float>> Qwen3AsrManager::embedPrompt(
    const std::vector<std::int32_t>& prompt, const std::vector<std::vector<float>>& audio) const {
    auto rows = models_->embeddingWeights->embeddings(prompt);
    std::size_t next = 0;
    for (std::size_t i = 0; i < prompt.size() && next < audio.size(); ++i)
        if (prompt[i] == Qwen3AsrConstants::audioPadTokenId) rows[i] = audio[next++];
    return rows;
}

// Row q is the position asking and column k the one looked at. Later positions get a large
// negative score and the rest 0; for n = 3, row 1 is 0, 0, -1e9.
std::shared_ptr<MLMultiArray> Qwen3AsrManager::makeCausalMask(int n) {
    auto mask = MLMultiArray::make({1, 1, n, n}, MLMultiArrayDataType::float32);
    float* m = mask->data<float>();
    for (int q = 0; q < n; ++q)
        for (int k = 0; k < n; ++k) m[q * n + k] = k > q ? -1e9f : 0.0f;
    return mask;
}

std::vector<std::int64_t> Qwen3AsrManager::generate(
    const std::vector<std::vector<float>>& embeddings, int promptLength, int maxNewTokens,
    const MLModel& decoder) {
    constexpr int hidden = Qwen3AsrConstants::hiddenSize;
    constexpr int cache = Qwen3AsrConstants::maxCacheLength;
    // One state serves the prefill and every later step, which is how a step can pass a single
    // token and still build on the prompt. Each call makes a new one, so nothing carries over
    // between transcriptions.
    auto state = decoder.makeState();
    if (promptLength < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
    // Prompt and output share the 512 cache positions. A prompt of 48 with a budget of 512 leaves
    // min(512, 464) = 464 steps.
    const int steps = std::min(maxNewTokens, cache - promptLength);
    // A budget below one token is refused like a full cache rather than generating anyway.
    if (promptLength >= cache || steps < 1)
        throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptLength) +
                                              " exceeds cache capacity " + std::to_string(cache));
    // Surplus rows are allowed and ignored; too few would make the copy below read past the end.
    if (static_cast<int>(embeddings.size()) < promptLength)
        throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptLength) +
                                              " exceeds its embeddings");

    const auto prefillBegan = Clock::now();
    auto [cosines, sines] = rope_.values(0, promptLength);
    auto hiddenStates =
        MLMultiArray::make({1, promptLength, hidden}, MLMultiArrayDataType::float32);
    float* h = hiddenStates->data<float>();
    for (int i = 0; i < promptLength; ++i) {
        const auto& row = embeddings[static_cast<std::size_t>(i)];
        if (row.size() < static_cast<std::size_t>(hidden))
            throw Qwen3AsrError::generationFailed("Embedding row shorter than the hidden size");
        std::copy_n(row.begin(), hidden, h + static_cast<std::size_t>(i) * hidden);
    }
    auto cosArray =
        MLMultiArray::make({1, promptLength, Qwen3RoPE::headDim}, MLMultiArrayDataType::float32);
    auto sinArray =
        MLMultiArray::make({1, promptLength, Qwen3RoPE::headDim}, MLMultiArrayDataType::float32);
    std::copy(cosines.begin(), cosines.end(), cosArray->data<float>());
    std::copy(sines.begin(), sines.end(), sinArray->data<float>());
    // The whole prompt goes through in one call at positions 0 to promptLength - 1, and its output
    // already decides the first generated token.
    auto output = decoder.prediction(*MLDictionaryFeatureProvider::withArrays(
                                         {{"hidden_states", hiddenStates},
                                          {"position_cos", cosArray},
                                          {"position_sin", sinArray},
                                          {"attention_mask", makeCausalMask(promptLength)}}),
                                     *state);
    std::vector<std::int64_t> generated;
    const auto first = argmax(*logitsOf(*output));
    // A stop token ends generation without being added to the result, so a stop straight after the
    // prompt returns an empty list.
    const bool stopped = Qwen3AsrConstants::stopTokenIds.contains(static_cast<std::int32_t>(first));
    if (!stopped) generated.push_back(first);
    logger_.debug("Prefill: " + fixed(since(prefillBegan), "%.3f") + "s for " +
                  std::to_string(promptLength) + " tokens");
    if (stopped) return generated;

    const auto decodeBegan = Clock::now();
    auto stepHidden = MLMultiArray::make({1, 1, hidden}, MLMultiArrayDataType::float32);
    auto stepCos = MLMultiArray::make({1, 1, Qwen3RoPE::headDim}, MLMultiArrayDataType::float32);
    auto stepSin = MLMultiArray::make({1, 1, Qwen3RoPE::headDim}, MLMultiArrayDataType::float32);
    int length = promptLength;
    // Starts at 1 because the prefill used up the first step, so at most steps tokens come back.
    // With a single step the loop does not run.
    for (int step = 1; step < steps; ++step) {
        const auto row = models_->embeddingWeights->embedding(generated.back());
        // The buffer is reused between steps, so it is cleared first; otherwise a row shorter than
        // 1024 would leave values of the previous token behind it.
        std::fill_n(stepHidden->data<float>(), hidden, 0.0f);
        std::copy_n(row.begin(), std::min<std::size_t>(row.size(), hidden),
                    stepHidden->data<float>());
        // Positions count from 0, so length is the new token's position until it is incremented.
        // After a 48-token prompt the first step uses position 48 and then a mask 49 wide.
        rope_.fill(length, stepCos->data<float>(), stepSin->data<float>());
        ++length;
        auto mask = MLMultiArray::make({1, 1, 1, length}, MLMultiArrayDataType::float32);
        // All zeros, since the one position asking is the latest and may look at every earlier one
        // and itself.
        mask->fill(0.0);
        auto out = decoder.prediction(
            *MLDictionaryFeatureProvider::withArrays({{"hidden_states", stepHidden},
                                                      {"position_cos", stepCos},
                                                      {"position_sin", stepSin},
                                                      {"attention_mask", mask}}),
            *state);
        const auto token = argmax(*logitsOf(*out));
        if (Qwen3AsrConstants::stopTokenIds.contains(static_cast<std::int32_t>(token))) break;
        generated.push_back(token);
    }
    const double seconds = since(decodeBegan);
    const double perToken =
        generated.empty() ? 0.0 : seconds / static_cast<double>(generated.size()) * 1000.0;
    logger_.debug("Decode: " + fixed(seconds, "%.3f") + "s for " +
                  std::to_string(generated.size()) + " tokens (" + fixed(perToken, "%.1f") +
                  "ms/tok)");
    return generated;
}

// Inverts the byte-to-character table of byte-level BPE vocabularies. Bytes in the printable
// ranges stand for themselves; the others take characters from 256 upwards in byte order, so
// ascending iteration matters. Byte 10 (newline) becomes 266 and byte 32 (space) 288.
const std::map<char32_t, std::uint8_t>& Qwen3AsrManager::byteDecoder() {
    static const auto decoder = [] {
        std::map<char32_t, std::uint8_t> m;
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable =
                (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            m[printable ? static_cast<char32_t>(b) : next++] = static_cast<std::uint8_t>(b);
        }
        return m;
    }();
    return decoder;
}

std::string Qwen3AsrManager::decodeTokens(const std::vector<std::int64_t>& ids) const {
    auto begin = ids.begin();
    // Everything up to and including the first transcript marker is dropped. Without a marker all
    // ids are decoded.
    if (auto marker = std::find(ids.begin(), ids.end(), Qwen3AsrConstants::transcriptStartTokenId);
        marker != ids.end())
        begin = marker + 1;
    std::string joined;
    // Ids without a vocabulary entry add nothing. The pieces are joined before they become bytes,
    // because the bytes of one character may be spread over several tokens.
    for (auto it = begin; it != ids.end(); ++it)
        if (auto v = models_->vocabulary.find(*it); v != models_->vocabulary.end())
            joined += v->second;
    std::string bytes;
    const auto& decoder = byteDecoder();
    for (char32_t c : scalars(joined))
        if (auto b = decoder.find(c); b != decoder.end())
            bytes.push_back(static_cast<char>(b->second));
    // Should the bytes not form valid UTF-8 as a whole, they are discarded and the result is made
    // of the ASCII characters of the joined pieces instead.
    if (!velto::rt::json::isValidUtf8(bytes)) {
        bytes.clear();
        for (char c : joined)
            if (static_cast<unsigned char>(c) < 0x80) bytes.push_back(c);
    }
    return trimmed(bytes);
}

}  // namespace sonaro

/*
 * Turns an audio file into a transcription with the on-device batch recogniser. transcribe checks
 * the model and the file, gets the recogniser from the loader, pads short audio into a temporary
 * copy, and runs the recogniser under the loader's transcription lock. The token timings then
 * become word segments and the figures become metadata. Once the recogniser has been obtained,
 * both the normal and the failing path end by scheduling its eviction.
 */
#include "Velto/Services/Transcription/ParakeetTranscriptionService.h"

#include <cstdio>
#include <cstring>

#include "Velto/Audio/AudioSupport.h"
#include "Velto/Services/Transcription/ParakeetASRLoader.h"
#include "Velto/Services/Transcription/TranscriptionError.h"
#include "Velto/Services/Transcription/TranscriptionModel.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "platform/audio/AudioFileReader.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Text.h"

namespace velto {

namespace fs = std::filesystem;
namespace audio = platform::audio;

namespace {

// Three bytes in UTF-8, so it is compared and removed as a string, not as one char.
constexpr std::string_view boundaryMark = "\xE2\x96\x81";  // U+2581

std::string twoDecimals(double value) {
    return rt::text::fixedText(value, 2);
}

bool startsWithBoundary(std::string_view token) {
    if (token.empty()) return false;
    if (token.front() == ' ' || token.front() == '\t' || token.front() == '\n' ||
        token.front() == '\r')
        return true;
    // substr shortens to what is there, so a token of one or two bytes simply compares unequal.
    return token.substr(0, boundaryMark.size()) == boundaryMark;
}

// Leading white space and word-boundary marks removed.
std::string stripLeadingBoundaries(std::string_view token) {
    // Marks and spaces may alternate, so both are tried until neither matches: a space, a mark and
    // "go" give "go". Each pass shortens the token, so the loop ends, at the latest with an empty
    // string.
    for (;;) {
        if (!token.empty() && (token.front() == ' ' || token.front() == '\t' ||
                               token.front() == '\n' || token.front() == '\r'))
            token.remove_prefix(1);
        else if (token.substr(0, boundaryMark.size()) == boundaryMark)
            token.remove_prefix(boundaryMark.size());
        else
            return std::string(token);
    }
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\v\f");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Returns the given path itself when no padding is needed. transcribe relies on this: a path that
// differs from its input is a temporary copy that the caller has to delete.
fs::path padAudioIfNeeded(const fs::path& path, double minimumDuration) {
    audio::AudioFileReader reader(path);
    const auto format = reader.processingFormat();
    // Written as a negated comparison so that NaN is refused along with zero and negative rates,
    // before the rate is used as a divisor.
    if (!(format.sampleRate > 0))
        throw TranscriptionError::systemError(
            rt::GenericError("The audio file has no usable sample rate."));
    const auto length = static_cast<std::uint32_t>(reader.estimatedLength());
    const double duration = static_cast<double>(length) / format.sampleRate;
    if (duration >= minimumDuration) return path;

    rt::Logger logger(platform::UserDefaults::standardDomain(), "ParakeetTranscription");
    logger.debug("Audio too short (" + rt::text::durationText(duration) + "), padding to " +
                 rt::text::durationText(minimumDuration));
    // At 16000 Hz and 1.1 s this is 17600 frames. A file of 8000 frames lasts 0.5 s, so 9600
    // frames of silence follow its audio.
    const auto frames = static_cast<std::size_t>(format.sampleRate * minimumDuration);
    audio::PcmBuffer buffer;
    try {
        buffer = audio::PcmBuffer(format, frames);
    } catch (const std::exception&) {
        throw TranscriptionError::systemError(
            rt::GenericError("Failed to create audio buffer for padding"));
    }
    while (reader.read(buffer, frames) > 0) {
    }
    // The frames after the file's audio are silence.
    const auto read = buffer.frameLength();
    // Zero bytes are 0.0 as float samples, so memset writes silence. Each channel has its own
    // block and needs its own tail cleared.
    for (int c = 0; c < buffer.channelCount(); ++c)
        std::memset(buffer.channel(c) + read, 0, (frames - read) * sizeof(float));
    // Raised only after the tail is cleared, so that the write below takes in the silence as well
    // as the audio.
    buffer.setFrameLength(frames);

    // The random name keeps transcriptions running at the same time from writing to one another's
    // copy.
    const auto padded =
        temporaryAudioDirectory() / ("padded_" + rt::Uuid::random().uuidString() + ".wav");
    audio::AudioFileWriter writer(padded,
                                  audio::AudioFileSettings{audio::AudioFileType::wav, format,
                                                           audio::PcmEncoding::float32, 0});
    writer.write(buffer);
    // The file must be complete before its path is returned, since the recogniser opens it by that
    // path.
    writer.finish();
    logger.debug("Created padded audio file: " + padded.filename().string());
    return padded;
}

// Collects tokens into one open word and closes it when the next boundary token arrives. Tokens
// U+2581 "go" (0.0 to 0.2 s, confidence 0.9), "ing" (0.2 to 0.4 s, 0.7) and U+2581 "on" give
// "going" from 0.0 to 0.4 s with the mean confidence 0.8, then "on".
std::vector<core::TranscriptionSegment> buildWordSegments(
    const std::vector<sonaro::TokenTiming>& timings) {
    std::vector<core::TranscriptionSegment> out;
    std::string text;
    double start = 0, end = 0, confidenceSum = 0;
    int count = 0;
    auto close = [&] {
        auto word = trimmed(text);
        // Text that trims to nothing yields no segment, but the state below is reset all the same
        // so that nothing carries over into the next word.
        if (!word.empty())
            out.push_back(core::TranscriptionSegment{
                rt::Uuid::random(), std::move(word), start, end,
                count > 0 ? std::optional(confidenceSum / count) : std::nullopt});
        text.clear();
        start = end = confidenceSum = 0;
        count = 0;
    };
    for (const auto& t : timings) {
        // Skipped before any state is touched, so these tokens neither stretch a word's end time
        // nor weigh on its confidence.
        if (t.token.empty() || t.token == "<blank>" || t.token == "<pad>") continue;
        if (!text.empty() && startsWithBoundary(t.token)) close();
        if (text.empty()) {
            text = stripLeadingBoundaries(t.token);
            start = t.startTime;
        } else {
            text += t.token;
        }
        end = t.endTime;
        confidenceSum += static_cast<double>(t.confidence);
        ++count;
    }
    // No boundary follows the last word, so it has to be closed here.
    if (!text.empty()) close();
    return out;
}

std::map<std::string, std::string> parakeetMetadata(const ParakeetModel& model,
                                                    const std::string& versionLabel,
                                                    const sonaro::ASRResult& result) {
    // Higher means faster: 12 s of audio processed in 0.1 s gives "120.00".
    const float rtf =
        static_cast<float>(result.duration) / static_cast<float>(result.processingTime);
    return {
        {"modelDisplayName", model.displayName},
        {"modelSize", model.size},
        {"modelVersion", versionLabel},
        {"rtf", twoDecimals(rtf)},
        {"processingTime", twoDecimals(result.processingTime)},
    };
}

// The loader is not owned and must outlive the service.
ParakeetTranscriptionService::ParakeetTranscriptionService(ParakeetASRLoader* loader)
    : loader_(loader ? loader : &ParakeetASRLoader::shared()),
      logger_(platform::UserDefaults::standardDomain(), "ParakeetTranscription") {
    logger_.info("Parakeet transcription service initialized");
}

TranscriptionResult ParakeetTranscriptionService::transcribe(
    const fs::path& audioPath, const TranscriptionModel& transcriptionModel,
    const std::optional<std::string>& language) {
    const auto* model = transcriptionModel.parakeet();
    if (!model) throw TranscriptionError::unsupportedModel(transcriptionModel.name());
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is reported as an
    // invalid audio file too.
    if (!fs::exists(audioPath, ec))
        throw TranscriptionError(TranscriptionError::Kind::invalidAudioFile);
    logger_.notice("Starting Parakeet transcription with model: " + model->displayName);
    const auto info = parakeetModelInfo(model->name);
    // Kept outside the try block, so loading errors reach the caller unwrapped and no eviction is
    // scheduled for a recogniser that was not obtained.
    auto manager = loader_->getManager(info.version);

    fs::path recognised;
    sonaro::ASRResult result;
    try {
        recognised = padAudioIfNeeded(audioPath, minimumAudioDuration);
        // Taken after padding, so file copying does not hold up other transcriptions, and released
        // at the end of the try block, before the result is assembled.
        auto lock = loader_->transcriptionLock();
        result = manager->transcribe(recognised, sonaro::AudioSource::system);
    } catch (const std::exception& e) {
        logger_.error("Parakeet transcription failed: " + rt::describe(e));
        // The padded copy is ours: it goes whatever happened.
        if (!recognised.empty() && recognised != audioPath) fs::remove(recognised, ec);
        // A failed run needs this too, or the recogniser could stay in memory with no timer set by
        // this call.
        loader_->scheduleEviction();
        // A systemError is rethrown as it is, to avoid wrapping it twice; other errors are wrapped
        // in one.
        if (auto* t = dynamic_cast<const TranscriptionError*>(&e);
            t && t->kind == TranscriptionError::Kind::systemError)
            throw;
        throw TranscriptionError::systemError(e);
    }
    if (recognised != audioPath) fs::remove(recognised, ec);

    TranscriptionResult out;
    out.id = rt::Uuid::random();
    out.text = result.text;
    out.confidence = static_cast<double>(result.confidence);
    // The language only labels the result; it is not passed to the recogniser.
    out.language = language.value_or("auto");
    out.duration = result.duration;
    out.model = model->name;
    out.modelId = core::TranscriptionModelID::local(model->name);
    out.provider = core::ModelProvider::parakeet;
    out.timestamp = rt::Date::systemNow();
    out.metadata = parakeetMetadata(*model, info.label, result);
    if (result.tokenTimings) out.segments = buildWordSegments(*result.tokenTimings);
    logger_.notice("Parakeet transcription completed in " +
                   rt::text::durationText(result.processingTime));
    loader_->scheduleEviction();
    return out;
}

}  // namespace velto

/*
 * Fills the client's function members in two ways: one set forwards to AudioFileService, the other
 * answers with sample data and opens no file. The live lambdas capture nothing, and those that
 * need an instance build a service for each call, so its temporaryDirectory is empty and copies go
 * to the default folder. What links the calls is the service's process-wide list of copies: a path
 * from prepareForTranscription can be released through any live client.
 */
#include "Velto/Audio/AudioFileClient.h"

#include <algorithm>
#include <random>

namespace velto {

AudioFileClient AudioFileClient::liveValue() {
    AudioFileClient c;
    c.isValidAudioFile = [](const std::filesystem::path& file) {
        return AudioFileService::isValidAudioFile(file);
    };
    c.getMetadata = [](const std::filesystem::path& file) {
        return AudioFileService().getMetadata(file);
    };
    c.extractWaveform = [](const std::filesystem::path& file, int bins) {
        return AudioFileService().extractWaveform(file, bins);
    };
    c.audioContentError = [](const std::filesystem::path& file) {
        return AudioFileService::audioContentError(file);
    };
    c.scanWaveform = [](const std::filesystem::path& file, int bins,
                        const std::function<void(double)>& progress) {
        return AudioFileService().scanWaveform(file, bins, progress);
    };
    c.prepareForTranscription = [](const std::filesystem::path& file) {
        return AudioFileService().prepareForTranscription(file);
    };
    c.supportedExtensions = [] { return AudioFileService::supportedExtensions(); };
    c.releasePreparedFile = [](const std::filesystem::path& file) {
        AudioFileService::releaseTemporaryCopy(file);
    };
    return c;
}

AudioFileClient AudioFileClient::previewValue() {
    AudioFileClient c;
    c.isValidAudioFile = [](const std::filesystem::path&) { return true; };
    c.getMetadata = [](const std::filesystem::path& file) {
        // Only the path comes from the caller; the rest is positional and must follow the member
        // order of AudioFileMetadata.
        return AudioFileMetadata{file, 30.5, "WAV", 44'100, 2, 1'500'000, 320};
    };
    c.extractWaveform = [](const std::filesystem::path&, int bins) {
        static thread_local std::mt19937 engine{std::random_device{}()};
        std::uniform_real_distribution<double> level(0.2, 0.8);
        // A negative count becomes 0 before the cast, which would otherwise turn it into a huge
        // size.
        std::vector<double> values(static_cast<std::size_t>(std::max(bins, 0)));
        for (auto& v : values) v = level(engine);
        return values;
    };
    c.audioContentError = [](const std::filesystem::path&) -> std::optional<AudioFileError> {
        return std::nullopt;
    };
    // Copies the function assigned above, so that assignment has to come first.
    c.scanWaveform = [extract = c.extractWaveform](const std::filesystem::path& file, int bins,
                                                   const std::function<void(double)>&) {
        // 100 bins report 48,000 frames; the duration stays 0, which stands for not measured.
        return WaveformScan{extract(file, bins), static_cast<std::int64_t>(bins) * 480};
    };
    c.prepareForTranscription = [](const std::filesystem::path& file) { return file; };
    c.supportedExtensions = [] { return std::vector<std::string>{"wav", "mp3", "m4a"}; };
    c.releasePreparedFile = [](const std::filesystem::path&) {};
    return c;
}

}  // namespace velto

/*
 * Runs the offline diarization from audio to labelled segments and looks after the models it
 * needs. Segmentation and embedding extraction run as two concurrent tasks joined by a stream of
 * chunks; the rest runs in order on the calling task: initial clustering, VBx refinement,
 * centroids, assignment of the embeddings, and reconstruction of the segments. Models are loaded
 * on first use, with one purge and reload if the first load fails, and are kept in models_ for
 * later runs. Cancellation is checked between the expensive steps.
 */
#include "Sonaro/Diarizer/Offline/OfflineDiarizerManager.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "Sonaro/Diarizer/Offline/AHCClustering.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Sonaro/Diarizer/Offline/OfflineReconstruction.h"
#include "Sonaro/Diarizer/Offline/OfflineSegmentationProcessor.h"
#include "Sonaro/Diarizer/Offline/OfflineSpeakerAssignment.h"
#include "Sonaro/Diarizer/Offline/PLDATransform.h"
#include "Sonaro/Diarizer/Offline/SpeakerCountConstraints.h"
#include "Sonaro/Diarizer/Offline/VBxClustering.h"
#include "Sonaro/Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "Sonaro/Shared/NumberText.h"
#include "runtime/AsyncStream.h"
#include "runtime/Date.h"
#include "runtime/Task.h"

namespace sonaro {

namespace fs = std::filesystem;
using velto::rt::Date;

namespace {
double secondsSince(Date start) {
    return Date::systemNow().timeIntervalSince(start);
}
}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : config_(std::move(config)) {}

// The disk-backed source is cleaned up on success and on failure alike. The inner process() waits
// for its tasks before it returns or throws, so nothing still reads the source at that point.
DiarizationResult OfflineDiarizerManager::process(const fs::path& url) {
    StreamingAudioSourceFactory factory;
    auto [source, seconds] = factory.makeDiskBackedSource(url, config_.segmentation.sampleRate);
    try {
        auto result = process(source, seconds);
        source.cleanup();
        return result;
    } catch (...) {
        source.cleanup();
        throw;
    }
}

// The samples are already in memory, so the loading time is reported as 0.
DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio) {
    ArrayAudioSampleSource source(audio);
    return process(source, 0);
}

DiarizationResult OfflineDiarizerManager::process(const StreamingAudioSampleSource& source,
                                                  double audioLoadingSeconds) {
    // Checked before the models are prepared, so a bad setting fails at once and not after a long
    // load.
    config_.requireValid();
    if (!models_) prepareModels(std::nullopt, std::nullopt, false);
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    // The run works on its own copies, which the tasks capture by value, so replacing models_
    // during a run does not change the models this run uses.
    const OfflineDiarizerModels models = *models_;
    const OfflineDiarizerConfig config = config_;
    const Date runStart = Date::systemNow();

    using Stream = velto::rt::AsyncStream<SegmentationChunk>;
    // The segmentation task writes chunks to the continuation and the embedding task reads them
    // from the stream, so embedding can begin before segmentation has finished.
    auto [stream, continuation] = Stream::makeStream();
    // The stages are children of the calling task, so cancelling the caller (a quit, a
    // cancelled labelling) stops them at their next chunk; both are always waited for before
    // this returns, so they may borrow the source.
    auto segmentationTask = velto::rt::Task::spawn([&source, models, config, continuation] {
        OfflineSegmentationProcessor processor;
        const Date start = Date::systemNow();
        try {
            auto output =
                processor.segment(source, config.segmentation, *models.segmentationModel,
                                  [&](const SegmentationChunk& chunk) {
                                      // The callback returns true once the stream is terminated,
                                      // which is when nothing will take further chunks.
                                      return continuation.yield(chunk) ==
                                             Stream::Continuation::YieldResult::terminated;
                                  });
            // Without this the embedding task would keep waiting for another chunk.
            continuation.finish();
            return std::make_pair(std::move(output), secondsSince(start));
        } catch (...) {
            // Ends the stream with the error so that the reader stops too; the rethrow then makes
            // value() on this task fail with the same error.
            continuation.finish(std::current_exception());
            throw;
        }
    });
    auto embeddingTask = velto::rt::Task::spawn([&source, models, config, s = std::move(stream)] {
        return OfflineEmbeddingExtractor::runEmbeddingStage(models, config, source, s);
    });

    std::pair<SegmentationOutput, double> segmentation;
    std::pair<std::vector<TimedEmbedding>, double> embedded;
    try {
        // Segmentation is waited for first, so when it fails and its error also reaches the
        // embedding stage through the stream, the original error is the one reported.
        segmentation = segmentationTask.value();
        embedded = embeddingTask.value();
    } catch (...) {
        // Both tasks hold a reference to source, so neither may outlive this call. Cancelling asks
        // them to stop, finishing the stream releases a reader that is waiting for a chunk, and
        // only then do the joins wait for them.
        segmentationTask.cancel();
        embeddingTask.cancel();
        continuation.finish(std::current_exception());
        segmentationTask.join();
        embeddingTask.join();
        throw;
    }
    // What follows runs on this task over every embedding: a cancelled run stops between its
    // steps rather than clustering what the stages handed back before they stopped.
    velto::rt::Task::checkCancellation();
    const auto& [segmentationOutput, segmentationSeconds] = segmentation;
    const auto& [embeddings, embeddingSeconds] = embedded;
    logger_.debug("Segmentation completed in " + numberText(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) +
                  " vectors in " + numberText(embeddingSeconds) + "s (async)");

    PLDATransform pldaTransform(models.pldaRhoModel, models.pldaPsi);
    // Nothing below is meant to run without at least one embedding.
    if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

    // Both lists keep the order and length of embeddings, so one index refers to the same item in
    // all three. The later assignments rely on that.
    std::vector<std::vector<double>> allEmbeddings;
    std::vector<std::vector<double>> allRho;
    allEmbeddings.reserve(embeddings.size());
    allRho.reserve(embeddings.size());
    for (const auto& e : embeddings) {
        allEmbeddings.emplace_back(e.embedding256.begin(), e.embedding256.end());
        allRho.push_back(e.rho128);
    }
    const Date clusteringStart = Date::systemNow();

    // Maps rows of the filtered lists back to embeddings: if selected is {0, 2, 3}, row 1 of
    // clusterEmbeddings and of clusterRho is embedding 2. Labels from the clustering steps follow
    // the filtered rows, not the full list.
    const auto selected = OfflineSpeakerAssignment::validEmbeddingIndices(embeddings);
    std::vector<std::vector<double>> clusterEmbeddings, clusterRho;
    for (int i : selected) {
        clusterEmbeddings.push_back(allEmbeddings[static_cast<std::size_t>(i)]);
        clusterRho.push_back(allRho[static_cast<std::size_t>(i)]);
    }
    logger_.debug("Clustering will use " + std::to_string(selected.size()) + "/" +
                  std::to_string(embeddings.size()) + " embeddings (NaN filtered)");

    // A single embedding forms cluster 0 by itself; the pairwise clustering below needs at least
    // two.
    std::vector<int> labels{0};
    velto::rt::Task::checkCancellation();
    if (clusterEmbeddings.size() >= 2)
        labels = AHCClustering{}.cluster(clusterEmbeddings, config.clustering.threshold);

    std::optional<ResolvedSpeakerCount> constraints;
    const auto& c = config.clustering;
    // Without a user limit, constraints stays empty and no speaker count is imposed. The limits
    // are resolved against the number of filtered embeddings, as those are what gets clustered.
    if (c.minSpeakers || c.maxSpeakers || c.numSpeakers)
        constraints = SpeakerCountConstraints::resolve(static_cast<int>(clusterEmbeddings.size()),
                                                       c.numSpeakers, c.minSpeakers, c.maxSpeakers);
    velto::rt::Task::checkCancellation();
    VBxClustering vbx{config, pldaTransform.psi};
    // Starts from the labels of the initial clustering and works on both the rho vectors and the
    // embeddings, which must have matching rows.
    const auto vbxOutput = vbx.cluster(clusterRho, clusterEmbeddings, labels, constraints);

    auto centroids =
        OfflineSpeakerAssignment::clusterCentroids(clusterEmbeddings, vbxOutput, labels);
    // Falls back to one centroid made from the full embedding list, so that the assignment below
    // has something to compare with.
    if (centroids.empty()) centroids = OfflineSpeakerAssignment::globalCentroid(allEmbeddings);
    // Covers the full list, including embeddings left out of the clustering, so assignments lines
    // up with embeddings again.
    const auto assignments =
        OfflineSpeakerAssignment::assignToNearestCentroid(allEmbeddings, centroids);
    const auto chunkAssignments = OfflineSpeakerAssignment::chunkSpeakerAssignments(
        segmentationOutput, embeddings, assignments, static_cast<int>(centroids.size()));
    // Taken before the histogram is built, so clustering time excludes the logging.
    const double clusteringSeconds = secondsSince(clusteringStart);

    // The ordered map lists clusters by rising number, giving text such as "[0: 12, 1: 7]".
    std::map<int, int> histogram;
    for (int a : assignments) ++histogram[a];
    std::string histogramText = "[";
    for (const auto& [cluster, count] : histogram) {
        if (histogramText.size() > 1) histogramText += ", ";
        histogramText += std::to_string(cluster) + ": " + std::to_string(count);
    }
    histogramText += "]";
    logger_.debug("Clustering completed in " + numberText(clusteringSeconds) + "s with " +
                  std::to_string(centroids.size()) +
                  " centroids (assignment histogram: " + histogramText + ")");

    velto::rt::Task::checkCancellation();
    OfflineReconstruction reconstruction{config};
    DiarizationResult result;
    result.segments = reconstruction.reconstruct(segmentationOutput, chunkAssignments, centroids);
    // Built from the finished segments, so it has to follow the reconstruction.
    result.speakerDatabase = OfflineReconstruction::makeSpeakerDatabase(result.segments);

    if (config.exportSettings.embeddingsPath) {
        // The export is a debugging aid: a failure to write it must not throw away the result.
        try {
            exportEmbeddings(embeddings, assignments, *config.exportSettings.embeddingsPath);
        } catch (const std::exception& e) {
            logger_.error("Failed to export embeddings: " + velto::rt::describe(e));
        }
    }

    const double total = secondsSince(runStart);
    // The first two stages overlap in time, so their sum can exceed the elapsed total. With a
    // total of 10 s and stages of 8, 9 and 1 s the difference is -8, which is reported as 0.
    const double postProcessing =
        std::max(0.0, total - segmentationSeconds - embeddingSeconds - clusteringSeconds);
    result.timings =
        PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentationSeconds,
                        embeddingSeconds, clusteringSeconds, postProcessing);
    return result;
}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::prepareModels(
    const std::optional<fs::path>& directory,
    const std::optional<MLModelConfiguration>& /*configuration*/, bool forceRedownload) {
    // Models already present make this a cheap call, unless a forced reload is asked for.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path resolved =
        (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory())
            .lexically_normal();
    // A cache that cannot be removed is loaded as it is.
    auto purge = [&](const std::string& failure) {
        try {
            removeCachedRepository(resolved);
        } catch (const std::exception& e) {
            logger_.warning(failure + velto::rt::describe(e));
        }
    };
    auto loadAndPrewarm = [&] {
        // models_ is set only after a successful load and a cancellation check, so a failed or
        // cancelled load leaves earlier models in place. Prewarming comes last because a failure
        // there is only logged and the models remain usable.
        auto loaded = OfflineDiarizerModels::load(resolved);
        velto::rt::Task::checkCancellation();
        models_ = loaded;
        logger_.info("Offline diarizer models initialized");
        prewarm(loaded);
        return loaded;
    };
    // Has to happen before the first load, which would otherwise pick up the cached files again.
    if (forceRedownload) purge("Failed to purge diarizer cache during forced reload: ");
    // First attempt. Success returns here and cancellation is passed on; another standard
    // exception is logged and leads to the fallback below.
    try {
        loadAndPrewarm();
        logger_.info("Offline diarizer models loaded from " + resolved.string());
        return;
    } catch (const velto::rt::CancellationError&) {
        // A cancelled load says nothing about the files on disk: keep them.
        throw;
    } catch (const std::exception& first) {
        logger_.error("Initial offline diarizer model load failed: " + velto::rt::describe(first));
    }
    // The fallback removes the files and downloads them again: not for a caller that is gone.
    velto::rt::Task::checkCancellation();
    logger_.info("Attempting fallback download and compilation");
    purge("Failed to remove cached diarizer repo before fallback: ");
    try {
        const auto loaded = loadAndPrewarm();
        logger_.info("Fallback download + compile completed in " +
                     fixedText(loaded.compilationDuration, 2) + "s at " + resolved.string());
    } catch (const std::exception& second) {
        logger_.error("Fallback offline diarizer model load failed: " +
                      velto::rt::describe(second));
        // There is no third attempt: the caller gets the error of the second load, while that of
        // the first is only in the log.
        throw;
    }
}

// Runs both model stages once on silence so that the cost of a first prediction is paid here and
// not in the first real run. The two parts have separate handlers, so a failure in one does not
// skip the other.
void OfflineDiarizerManager::prewarm(const OfflineDiarizerModels& models) const {
    const std::int64_t windowSamples = config_.segmentation.windowSamples();
    Date start = Date::systemNow();
    try {
        // One window of silence in the shape 1 x 1 x samples, sized from the same configuration as
        // a real run.
        auto input = MLMultiArray::make({1, 1, windowSamples}, MLMultiArrayDataType::float32);
        input->fill(0);
        ZeroCopyDiarizerFeatureProvider provider({{"audio", MLFeatureValue::make(input)}});
        (void)models.segmentationModel->prediction(provider, MLPredictionOptions{});
        logger_.debug("Segmentation model prewarmed in " + fixedText(secondsSince(start), 3) + "s");
    } catch (const std::exception& e) {
        logger_.debug("Segmentation prewarm skipped: " + velto::rt::describe(e));
    }
    start = Date::systemNow();
    try {
        PLDATransform transform(models.pldaRhoModel, models.pldaPsi);
        OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, transform,
                                            config_);
        // The smallest segmentation that still gives the extractor work: one chunk with one frame
        // and one speaker at full weight. That frame spans the whole window, 10 s by default, and
        // the lower limit of 0.001 keeps its duration positive.
        SegmentationOutput silence;
        silence.logProbs = {{{0.0f}}};
        silence.speakerWeights = {{{1.0f}}};
        silence.numChunks = 1;
        silence.numFrames = 1;
        silence.numSpeakers = 1;
        silence.chunkOffsets = {0.0};
        silence.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
        (void)extractor.extractEmbeddings(
            std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(windowSamples, 0)),
                               0.0f),
            silence);
        logger_.debug("Embedding stack prewarmed in " + fixedText(secondsSince(start), 3) + "s");
    } catch (const std::exception& e) {
        logger_.debug("Embedding prewarm skipped: " + velto::rt::describe(e));
    }
}

// Deletes only the repository folder, not the models directory around it. A failed deletion
// throws, and purge in prepareModels turns that into a warning.
void OfflineDiarizerManager::removeCachedRepository(const fs::path& directory) {
    const auto folder = directory / "speaker-diarization-coreml";
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is removed. A status that cannot be read counts as absent.
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    fs::remove_all(folder);
}

// Writes one JSON record per embedding, in list order, with its cluster number. The whole text is
// built before the file is opened, so a rejected embedding leaves an existing file untouched.
void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<int>& labels,
                                              const std::string& path) {
    using Ordered = nlohmann::ordered_json;
    // The ordered variant keeps keys in the order they are inserted below, so the records read the
    // same way each time.
    Ordered array = Ordered::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        // JSON has no form for NaN or infinity and the library would write null instead, so such a
        // value stops the export with the index of the embedding.
        const bool finite = std::isfinite(e.startTime) && std::isfinite(e.endTime) &&
                            std::all_of(e.embedding256.begin(), e.embedding256.end(),
                                        [](float v) { return std::isfinite(v); }) &&
                            std::all_of(e.rho128.begin(), e.rho128.end(),
                                        [](double v) { return std::isfinite(v); });
        if (!finite)
            throw OfflineDiarizationError::exportFailed(
                "embedding " + std::to_string(i) + " holds a value that is not a finite number");
        Ordered record;
        record["chunkIndex"] = e.chunkIndex;
        record["speakerIndex"] = e.speakerIndex;
        record["startFrame"] = e.startFrame;
        record["endFrame"] = e.endFrame;
        record["startTime"] = e.startTime;
        record["endTime"] = e.endTime;
        record["embedding256"] = e.embedding256;
        record["rho128"] = e.rho128;
        // An embedding without a matching label is marked -1, which cannot be confused with a
        // cluster index.
        record["cluster"] = i < labels.size() ? labels[i] : -1;
        array.push_back(std::move(record));
    }
    const std::string text = array.dump();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        throw OfflineDiarizationError::exportFailed("cannot write " + path + ": " +
                                                    std::strerror(errno));
    file << text;
    // Pushes buffered text out now so that a write error, such as a full disk, shows in the check
    // below; left to the destructor it would go unnoticed.
    file.flush();
    if (!file)
        throw OfflineDiarizationError::exportFailed("cannot write " + path + ": " +
                                                    std::strerror(errno));
    AppLogger("OfflineDiarizer")
        .info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace sonaro

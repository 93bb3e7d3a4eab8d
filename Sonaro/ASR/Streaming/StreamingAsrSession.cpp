/*
 * Keeps one recogniser per audio source over a single model set, which is loaded on first need and
 * handed to each new recogniser. Every operation after construction holds operationMutex_ to its
 * end, so a slow model load inside createStream also holds back lookups, removals and cleanup.
 * cleanup drops the models along with the streams, and the next initialize or createStream loads
 * them again.
 */
#include "Sonaro/ASR/Streaming/StreamingAsrSession.h"

#include <utility>

#include "Sonaro/ASR/Streaming/StreamingAsrError.h"

namespace sonaro {

StreamingAsrSession::StreamingAsrSession(ModelLoader loader) : loader_(std::move(loader)) {
    if (!loader_) {
        loader_ = [] {
            auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
            return AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
        };
    }
    logger_.info("Created new StreamingAsrSession");
}

void StreamingAsrSession::initialize() {
    std::lock_guard lock(operationMutex_);
    initializeLocked();
}

void StreamingAsrSession::initializeLocked() {
    if (loadedModels_) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    // When the loader throws, loadedModels_ stays empty, so the next call tries the load again.
    loadedModels_ = loader_();
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::createStream(AudioSource source,
                                                                       StreamingAsrConfig config) {
    std::lock_guard lock(operationMutex_);
    if (auto it = streams_.find(source); it != streams_.end()) {
        logger_.warning("Stream already exists for source: " + audioSourceName(source) +
                        ". Returning existing stream.");
        return it->second;
    }
    if (!loadedModels_) initializeLocked();
    if (!loadedModels_) throw StreamingAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + audioSourceName(source));
    auto manager = StreamingAsrManager::make(config);
    // Started before it is entered in the map: if the start throws, streams_ holds no entry for
    // the source and a later call makes a new recogniser.
    manager->startWithModels(*loadedModels_, source);
    streams_[source] = manager;
    return manager;
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(operationMutex_);
    auto it = streams_.find(source);
    return it == streams_.end() ? nullptr : it->second;
}

void StreamingAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(operationMutex_);
    if (streams_.erase(source) > 0)
        logger_.info("Removed stream for source: " + audioSourceName(source));
}

std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> StreamingAsrSession::activeStreams()
    const {
    std::lock_guard lock(operationMutex_);
    // Returns a copy of the map, which the caller can walk without the lock; the recognisers in it
    // are the shared ones.
    return streams_;
}

void StreamingAsrSession::cleanup() {
    std::lock_guard lock(operationMutex_);
    logger_.info("Cleaning up StreamingAsrSession...");
    // Reaches only the recognisers still in the map: one taken out by removeStream is not
    // cancelled here.
    for (const auto& [source, manager] : streams_) {
        manager->cancel();
        logger_.info("Cancelled stream for source: " + audioSourceName(source));
    }
    streams_.clear();
    loadedModels_.reset();
    logger_.info("StreamingAsrSession cleanup complete");
}

bool StreamingAsrSession::hasLoadedModels() const {
    std::lock_guard lock(operationMutex_);
    return loadedModels_.has_value();
}

}  // namespace sonaro

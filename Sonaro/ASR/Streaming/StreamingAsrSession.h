#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Sonaro/ASR/AsrModels.h"
#include "Sonaro/ASR/Streaming/StreamingAsrManager.h"
#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// Several sources streaming at once over one shared batch model set: one sliding-window
// recogniser per source. Creation and removal of streams are serialised with each other, so
// overlapping calls for one source share one recogniser and none is left running unreferenced.
class StreamingAsrSession {
public:
    // Loads the shared model set; by default the v3 set from the default cache, downloaded when
    // missing.
    using ModelLoader = std::function<AsrModels()>;

    explicit StreamingAsrSession(ModelLoader loader = {});

    void initialize();
    // The source's recogniser, started on the shared models; an existing one is returned (with
    // a warning) and the configuration ignored. Throws the load and start errors, and
    // StreamingAsrError::modelsNotLoaded.
    std::shared_ptr<StreamingAsrManager> createStream(AudioSource source,
                                                      StreamingAsrConfig config);
    std::shared_ptr<StreamingAsrManager> getStream(AudioSource source) const;
    // Forgets the recogniser without stopping it.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> activeStreams() const;
    // Cancels every recogniser and releases the models.
    void cleanup();

    bool hasLoadedModels() const;

private:
    void initializeLocked();

    // Serialises whole operations that change the streams or the models.
    mutable std::recursive_mutex operationMutex_;
    AppLogger logger_{"StreamingSession"};
    ModelLoader loader_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> streams_;
};

}  // namespace sonaro

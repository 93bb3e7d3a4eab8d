/*
 * Builds the table of storage callables in three variants: one forwards to a service, one gives
 * fixed sample answers and one stores nothing. The forwarding variant keeps only a getter and asks
 * it for the service at each operation, so making a client does no file work. All three fill
 * audioURL by copying resolveAudioURL, so a change to one lookup reaches both names.
 */
#include "Velto/Audio/AudioStorageClient.h"

namespace velto {

AudioStorageClient AudioStorageClient::forService(std::function<AudioStorageService&()> service) {
    AudioStorageClient c;
    c.persistAudio = [service](const std::filesystem::path& source, const rt::Uuid& id) {
        return service().persistAudio(source, id);
    };
    c.importAudio = [service](const std::filesystem::path& source, const rt::Uuid& id) {
        return service().importAudio(source, id);
    };
    c.deleteAudio = [service](const std::string& reference) { service().deleteAudio(reference); };
    c.audioFileExists = [service](const std::string& reference) {
        return service().audioFileExists(reference);
    };
    c.resolveAudioURL = [service](const std::string& reference) {
        return service().resolveAudioURL(reference);
    };
    // Has to follow the assignment above: it copies the function as it is now, and calling a copy
    // of an empty one would throw.
    c.audioURL = c.resolveAudioURL;
    c.cleanupOldAudioFiles = [service](int days) { service().cleanupOldAudioFiles(days); };
    c.totalStorageSize = [service] { return service().totalStorageSize(); };
    c.audioFileCount = [service] { return service().audioFileCount(); };
    return c;
}

// The shared service is made by the first operation, not by this call, so its options can still be
// set after the client exists.
AudioStorageClient AudioStorageClient::liveValue() {
    return forService([]() -> AudioStorageService& { return AudioStorageService::shared(); });
}

AudioStorageClient AudioStorageClient::previewValue() {
    AudioStorageClient c;
    // The source's extension is ignored here; the stored name ends in ".wav" whatever was given.
    auto stored = [](const std::filesystem::path&, const rt::Uuid& id) {
        return std::optional<std::string>(id.uuidString() + ".wav");
    };
    c.persistAudio = stored;
    c.importAudio = stored;
    c.deleteAudio = [](const std::string&) {};
    c.audioFileExists = [](const std::string&) { return true; };
    c.resolveAudioURL = [](const std::string& reference) {
        return std::optional<std::filesystem::path>(
            std::filesystem::path("/mock/audio/" + reference));
    };
    c.audioURL = c.resolveAudioURL;
    c.cleanupOldAudioFiles = [](int) {};
    // 50 * 1024 * 1024 bytes, that is 50 MiB.
    c.totalStorageSize = [] { return std::int64_t{52'428'800}; };
    c.audioFileCount = [] { return 25; };
    return c;
}

// Storing reports failure and lookups find nothing, so a test that needs a stored file has to
// replace those members.
AudioStorageClient AudioStorageClient::testValue() {
    AudioStorageClient c;
    auto none = [](const std::filesystem::path&, const rt::Uuid&) {
        return std::optional<std::string>();
    };
    c.persistAudio = none;
    c.importAudio = none;
    c.deleteAudio = [](const std::string&) {};
    c.audioFileExists = [](const std::string&) { return false; };
    c.resolveAudioURL = [](const std::string&) { return std::optional<std::filesystem::path>(); };
    c.audioURL = c.resolveAudioURL;
    c.cleanupOldAudioFiles = [](int) {};
    c.totalStorageSize = [] { return std::int64_t{0}; };
    c.audioFileCount = [] { return 0; };
    return c;
}

}  // namespace velto

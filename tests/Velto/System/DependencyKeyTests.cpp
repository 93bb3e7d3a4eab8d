/*
 * Guards the names under which the dependency clients are stored. A table written out by hand
 * pairs each client type with its expected name, and the single test walks through it, comparing
 * the name with the type's own keyPath and collecting names and types in sets to find duplicates.
 * Part of the check happens at compile time, so a client whose dependency value is another type
 * stops the build instead of failing the test.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/AudioDeviceClient.h"
#include "Velto/Audio/AudioFileClient.h"
#include "Velto/Audio/AudioPlaybackClient.h"
#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/Audio/MediaPlaybackClient.h"
#include "Velto/Features/Recording/WindowClient.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/History/HistorySyncClient.h"
#include "Velto/History/SpeakerLabelingClient.h"
#include "Velto/Services/Auth/AuthClient.h"
#include "Velto/Services/Modes/CustomModeClient.h"
#include "Velto/Services/Modes/VocabularyClient.h"
#include "Velto/Services/Modes/VocabularySyncClient.h"
#include "Velto/Services/Transcription/AIEditingClient.h"
#include "Velto/Services/Transcription/DiarizationClient.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/Services/Transcription/RemoteDiarizationClient.h"
#include "Velto/Services/Transcription/TranscriptionClient.h"
#include "Velto/System/AppClient.h"
#include "Velto/System/ChangelogClient.h"
#include "Velto/System/ClipboardClient.h"
#include "Velto/System/ContextClient.h"
#include "Velto/System/FileClient.h"
#include "Velto/System/PermissionsClient.h"
#include "Velto/System/SentryClient.h"
#include "Velto/System/UpdateClient.h"
#include "Velto/System/UserDefaultsClient.h"
#include "runtime/Dependencies.h"

namespace velto {
namespace {

// The application's table of dependency values: the name of each entry and the client type
// stored under it.
template <class Client>
struct Entry {
    using Type = Client;
    // The expected name, kept apart from Client::keyPath so that changing one without the other is
    // noticed.
    const char* keyPath;
};

// A tuple is used because each entry has a type of its own. A client is checked only if it is
// listed here, so a new one needs its own entry.
const auto table = std::make_tuple(
    Entry<AudioClient>{"audioClient"}, Entry<AudioDeviceClient>{"audioDeviceClient"},
    Entry<AudioFileClient>{"audioFile"}, Entry<AudioPlaybackClient>{"audioPlaybackClient"},
    Entry<AudioStorageClient>{"audioStorage"}, Entry<MediaPlaybackClient>{"mediaPlaybackClient"},
    Entry<AuthClient>{"authClient"}, Entry<TranscriptionClient>{"transcription"},
    Entry<ModelClient>{"modelClient"}, Entry<RemoteDiarizationClient>{"remoteDiarization"},
    Entry<SpeakerLabelingClient>{"speakerLabeling"}, Entry<DiarizationClient>{"diarization"},
    Entry<AIEditingClient>{"aiEditing"}, Entry<HistoryClient>{"history"},
    Entry<HistorySyncClient>{"historySyncClient"}, Entry<VocabularyClient>{"vocabulary"},
    Entry<VocabularySyncClient>{"vocabularySyncClient"}, Entry<CustomModeClient>{"customMode"},
    Entry<ChangelogClient>{"changelogClient"}, Entry<AppClient>{"appClient"},
    Entry<ClipboardClient>{"clipboard"}, Entry<ContextClient>{"contextClient"},
    Entry<FileClient>{"fileClient"}, Entry<PermissionsClient>{"permissions"},
    Entry<SentryClient>{"sentry"}, Entry<UpdateClient>{"updateClient"},
    Entry<UserDefaultsClient>{"userDefaults"}, Entry<WindowClient>{"windowClient"});

TEST(DependencyKeys, EveryKeyPathNamesItsOwnClientType) {
    std::set<std::string> keyPaths;
    std::set<std::type_index> types;
    // Unpacks the table into one argument per entry. The fold over the comma operator then runs
    // the inner function for the entries from left to right, each with its own Client type.
    std::apply(
        [&](const auto&... entry) {
            (
                [&] {
                    using Client = typename std::decay_t<decltype(entry)>::Type;
                    // The client type is its own key, stored under its own name.
                    static_assert(std::is_same_v<rt::DependencyValue<Client>, Client>);
                    EXPECT_EQ(Client::keyPath, entry.keyPath);
                    // insert() reports false in second when the name is already there, so two
                    // clients sharing a name fail at the later entry.
                    EXPECT_TRUE(keyPaths.insert(std::string(Client::keyPath)).second)
                        << "two clients under " << Client::keyPath;
                    // Catches a client type that is listed twice.
                    EXPECT_TRUE(types.insert(typeid(Client)).second) << entry.keyPath;
                }(),
                ...);
        },
        table);
    // Every entry must have added a new name, so the set ends up as large as the table.
    EXPECT_EQ(keyPaths.size(), std::tuple_size_v<decltype(table)>);
}

}  // namespace
}  // namespace velto

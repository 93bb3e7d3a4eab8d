// The model catalogue against the test server: on-device entries, conversion of server records,
// the cached list and its 300 s freshness, resolution of namespaced ids, and the model client's
// state streams.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "Velto/Services/Auth/AuthError.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/Services/Transcription/ModelManager.h"
#include "VeltoClient/Generated/Client.h"
#include "devserver/TestServer.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"
#include "tests/support/SettingsOnASmallDisk.h"
#include "tests/support/TricklingReply.h"

namespace velto {
namespace {

using devserver::Response;
using ApiModel = client::Components::Schemas::ModelInfo;

// The two records leave out different fields, so between them they reach the defaults: the first
// has no description or accuracy, the second no speed. Their ids, names and display names all
// differ, which shows up a lookup by the wrong one. Only the first runs in the cloud.
const char* const catalogueJSON = R"([
  {"id":"q7-ultra","name":"Q7 Ultra","displayName":"V7 Erozi","runtime":"cloud","sampleRate":16000,
   "supportsStreamingInput":true,"supportsStreamingOutput":true,"speed":0.875,
   "languages":["en","de"],
   "parameters":[
     {"key":"style","label":"Style","type":"select","preferredControl":"chips","defaultValue":"a",
      "options":[{"value":"a","label":"A","examplesByLanguage":{"en":"Hello"}}]},
     {"key":"empty","label":"Empty","type":"select","options":[]}]},
  {"id":"s1","name":"Sarvam","displayName":"Sarvam S1","runtime":"local","sampleRate":24000,
   "supportsStreamingInput":false,"supportsStreamingOutput":false,"description":"Indic",
   "accuracy":0.5}
])";

// Managers built in one test share defaults, clock and server, so a second makeManager() acts as a
// restart with the first one's cache. A test that swaps defaults must do so before makeManager(),
// which copies the pointer into the environment.
class CatalogueTest : public ::testing::Test {
protected:
    devserver::TestServer server;
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::inMemory();
    bool signedIn = true;

    void serve(const std::string& body, int status = 200) {
        server.route("GET", "/api/models", Response::json(body, status));
    }

    std::unique_ptr<ModelManager> makeManager() {
        ModelManager::Environment env;
        env.defaults = defaults;
        env.clock = clock;
        // Runs when the manager asks for a client, not when it is built: signedIn may change
        // later, and when signed out it throws before any request exists. It captures this, so a
        // manager must not outlive the fixture.
        env.client = [this]() -> std::shared_ptr<const client::APIProtocol> {
            if (!signedIn) throw AuthError(AuthError::Kind::notAuthenticated);
            return std::make_shared<client::Client>(*platform::URL::parse(server.baseURL()));
        };
        return std::make_unique<ModelManager>(env);
    }
};

TEST(ParakeetCatalogue, TwoEntriesWithTheEnglishModelAsDefault) {
    const auto& models = ParakeetModel::availableModels();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].name, "parakeet-tdt-1.1b-v3");
    EXPECT_EQ(models[0].supportedLanguages.size(), 24u);
    EXPECT_FALSE(models[0].supportsStreamingInput);
    EXPECT_EQ(models[1].name, "parakeet-tdt-0.6b-v2");
    EXPECT_TRUE(models[1].supportsStreamingInput);
    EXPECT_EQ(ParakeetModel::defaultModel().name, "parakeet-tdt-0.6b-v2");
    EXPECT_NE(models[0].id, models[1].id);
}

TEST_F(CatalogueTest, ResolvesNamespacedIdsAndCloudIdsOnlyOnceTheCatalogueIsLoaded) {
    auto manager = makeManager();
    // Before a fetch the first two ids resolve from the built-in list: an empty id gives the
    // default, and the spaces around the second are trimmed. An unknown name after local/ gives
    // nothing rather than the default.
    struct Case {
        std::string id;
        std::optional<std::string> name;
    } before[] = {
        {"", "parakeet-tdt-0.6b-v2"},
        {"  local/parakeet-tdt-1.1b-v3 ", "parakeet-tdt-1.1b-v3"},
        {"local/parakeet-unknown", std::nullopt},
        {"cloud/q7-ultra", std::nullopt},  // not loaded yet: never a silent on-device default
        {"cloud/", std::nullopt},
    };
    for (const auto& c : before) {
        auto m = manager->resolveModel(c.id);
        EXPECT_EQ(m ? std::optional(m->name()) : std::nullopt, c.name) << c.id;
    }
    serve(catalogueJSON);
    manager->fetchModels(false);
    auto cloud = manager->resolveModel("cloud/q7-ultra");
    ASSERT_TRUE(cloud && cloud->modelInfo());
    // A resolved cloud model is named by the record's id, not by its name "Q7 Ultra";
    // selectionId() puts the cloud/ prefix back, which gives the text that resolveModel() takes.
    EXPECT_EQ(cloud->name(), "q7-ultra");
    EXPECT_EQ(cloud->provider(), core::ModelProvider::cloud);
    EXPECT_EQ(cloud->modelInfo()->selectionId(), "cloud/q7-ultra");
    // Equality covers the identity, so a choice kept from an earlier call has to be matched by
    // name or selectionId(), not with ==.
    auto again = manager->resolveModel("cloud/q7-ultra");
    EXPECT_FALSE(*cloud == *again);  // a new identity on every conversion
    EXPECT_NE(std::hash<TranscriptionModel>{}(*cloud), std::hash<TranscriptionModel>{}(*again));
    // A record that runs locally still resolves but is not a cloud model.
    EXPECT_TRUE(manager->resolveModel("cloud/s1"));
    ASSERT_EQ(manager->allCloudModels().size(), 1u);
    EXPECT_EQ(manager->allCloudModels()[0].id, "q7-ultra");
    // modelWithName() finds the record by its name field; model() returns nothing for the same
    // text.
    EXPECT_EQ(manager->modelWithName("Sarvam")->id, "s1");
    EXPECT_FALSE(manager->model("Sarvam"));
}

TEST_F(CatalogueTest, ServerRecordsConvertToCardsWithDefaultsForMissingRatings) {
    auto models = client::Components::Schemas::ModelInfo::decode(rt::json::parse(catalogueJSON)[0]);
    auto card = ModelInfo::fromAPIModel(models);
    // 0.875 times 100 is 87.5, and the fraction is cut off, not rounded to 88. Accuracy is not in
    // the record, so it gets its default of 90.
    EXPECT_EQ(card.speed, 87);
    EXPECT_EQ(card.accuracy, 90);
    EXPECT_EQ(card.description, "Cloud transcription");
    EXPECT_EQ(card.languages, (std::vector<std::string>{"en", "de"}));
    ASSERT_EQ(card.parameters.size(), 1u);  // the option-less parameter is dropped
    EXPECT_EQ(card.parameters[0].preferredControl, ModelParameterControl::chips);
    EXPECT_EQ(card.parameters[0].options[0].examplesByLanguage->at("en"), "Hello");

    auto local = ModelInfo::fromAPIModel(
        client::Components::Schemas::ModelInfo::decode(rt::json::parse(catalogueJSON)[1]));
    // No speed in this record gives the default 85, and accuracy 0.5 becomes 50.
    EXPECT_EQ(local.speed, 85);
    EXPECT_EQ(local.accuracy, 50);
    EXPECT_EQ(local.description, "Indic");
    EXPECT_EQ(local.sampleRate, 24000);

    models.speed = 1e300;  // out of range: the default instead of an undefined conversion
    EXPECT_EQ(ModelInfo::fromAPIModel(models).speed, 85);
}

// What a card shows for a parameter: the chosen value, caption, example, menu title, control.
TEST(ModelParameters, CurrentValueCaptionExampleMenuTitleAndControl) {
    // Only the second option has examples by language. Its keys are in lower case with a hyphen,
    // and "default" is the entry for languages without one.
    ModelParameterDefinition style{
        .key = "style",
        .label = "Style",
        .description = "How it reads",
        .options = {{.value = "plain", .label = "Plain", .description = "", .example = "hello"},
                    {.value = "rich",
                     .label = "Rich",
                     .description = "Formatted",
                     .example = "Hello.",
                     .examplesByLanguage = std::map<std::string, std::string>{
                         {"pt", "Olá."}, {"default", "Hi."}, {"en-gb", "Hello, mate."}}}}};
    // The order is the given value, then defaultValue, then the first option, then an empty
    // string. Without a default, "" gives plain; with it set to rich, no value gives rich; with no
    // options either, nothing is left but "".
    EXPECT_EQ(style.currentValue("rich"), "rich");
    EXPECT_EQ(style.currentValue(""), "plain");  // an empty value counts as none
    style.defaultValue = "rich";
    EXPECT_EQ(style.currentValue(std::nullopt), "rich");
    EXPECT_EQ(ModelParameterDefinition{}.currentValue(std::nullopt), "");

    EXPECT_EQ(style.captionText("rich"), "Formatted");
    EXPECT_EQ(style.captionText("plain"), "How it reads");  // empty option description
    EXPECT_EQ(style.captionText("other"), "How it reads");

    // The tag is put into lower case with a hyphen and tried whole, then by its language alone:
    // EN_GB finds en-gb, while pt_BR has no pt-br and falls back to pt. ja, an empty tag and none
    // use "default", ahead of the option's own "Hello.". plain has no map, so its single example
    // serves for pt, and an unknown value has none.
    const struct {
        std::string value;
        std::optional<std::string> language;
        std::optional<std::string> example;
    } examples[] = {
        {"rich", "pt_BR", "Olá."},      {"rich", "EN_GB", "Hello, mate."},
        {"rich", "ja", "Hi."},          {"rich", "", "Hi."},
        {"rich", std::nullopt, "Hi."},  {"plain", "pt", "hello"},
        {"other", "pt", std::nullopt},
    };
    for (const auto& e : examples)
        EXPECT_EQ(style.exampleText(e.value, e.language), e.example)
            << e.value << " " << e.language.value_or("(none)");

    EXPECT_EQ(style.menuTitle("rich"), "Rich");
    EXPECT_EQ(style.menuTitle("other"), "other");
    EXPECT_EQ(style.menuTitle(""), "");

    // With no preference or _auto the number of options decides: 5 still gives chips, 6 a menu. An
    // explicit choice wins over the count, as chips for 20 options and a menu for 1 show.
    const struct {
        std::optional<ModelParameterControl> preferred;
        std::size_t options;
        ModelParameterControl control;
    } controls[] = {
        {std::nullopt, 5, ModelParameterControl::chips},
        {std::nullopt, 6, ModelParameterControl::menu},
        {ModelParameterControl::_auto, 6, ModelParameterControl::menu},
        {ModelParameterControl::chips, 20, ModelParameterControl::chips},
        {ModelParameterControl::menu, 1, ModelParameterControl::menu},
    };
    for (const auto& c : controls) {
        ModelParameterDefinition d{.preferredControl = c.preferred,
                                   .options = std::vector<ModelParameterOption>(c.options)};
        EXPECT_EQ(d.resolvedControl(), c.control) << c.options;
    }
}

TEST_F(CatalogueTest, FetchesOnlyWhenTheListIsStaleEmptyOrForced) {
    serve(catalogueJSON);
    auto manager = makeManager();
    manager->fetchModels(false);
    EXPECT_EQ(server.requestCount(), 1u);
    // At 10 s the list is still fresh. The forced fetch starts its age anew, so the 300 s that
    // follow make it exactly 300 s old, which already counts as stale.
    clock->advance(rt::seconds(10));
    manager->fetchModels(false);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(manager->isLoading());
    manager->fetchModels(true);
    EXPECT_EQ(server.requestCount(), 2u);
    clock->advance(rt::seconds(300));
    manager->fetchModels(false);
    EXPECT_EQ(server.requestCount(), 3u);

    serve("[]");
    manager->fetchModels(true);
    manager->fetchModels(false);  // an empty list is never fresh
    EXPECT_EQ(server.requestCount(), 5u);
}

TEST_F(CatalogueTest, AFailedFetchKeepsTheListAndReportsTheStatus) {
    serve(catalogueJSON);
    auto manager = makeManager();
    manager->fetchModels(true);
    // The message is built from the status; the "down" in the body is not used.
    serve(R"({"error":"down"})", 503);
    manager->fetchModels(true);
    EXPECT_EQ(manager->cloudModels().size(), 2u);
    EXPECT_FALSE(manager->isLoading());
    ASSERT_TRUE(manager->error());
    EXPECT_EQ(rt::describe(manager->error()), "Failed to fetch models (HTTP 503)");

    // The callback now throws, and fetchModels() stores that exception in error() instead of
    // letting it out. The two models of the first fetch stay through both failures.
    signedIn = false;
    manager->fetchModels(true);
    EXPECT_THROW(std::rethrow_exception(manager->error()), AuthError);
    EXPECT_EQ(manager->cloudModels().size(), 2u);
}

// The cache is the list's copy for the next start: a settings file that cannot take it (a full
// disk) costs that copy, not the list the server gave.
TEST_F(CatalogueTest, AListThatCannotBeCachedIsStillFetched) {
    velto::testing::SettingsOnASmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    // Has to precede makeManager(), while the disk is filled only after it: the manager starts on
    // a working store, and the write that follows the fetch is what meets the full disk.
    defaults = disk.settings;
    serve(catalogueJSON);
    auto manager = makeManager();
    disk.fill();
    manager->fetchModels(true);
    EXPECT_FALSE(manager->error()) << rt::describe(manager->error());
    EXPECT_FALSE(manager->isLoading());
    EXPECT_EQ(manager->cloudModels().size(), 2u);
    EXPECT_TRUE(manager->resolveModel("cloud/q7-ultra"));
    manager->fetchModels(false);  // fresh, though not cached
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(disk.emptiedAndWhole());
}

// A server that answers a byte now and then never lets the transport's idle limit fire: the
// fetch still ends at its limit, in the transfer's error, rather than leaving the model list
// loading for as long as the server keeps it up. A list in time is unaffected.
TEST_F(CatalogueTest, AListTheServerKeepsTricklingEndsTheFetchAtItsLimit) {
    serve(catalogueJSON);
    auto manager = makeManager();
    // Gives the manager two models first, so that the timed-out fetch has a list to keep.
    manager->fetchModels(true);
    server.route("GET", "/api/models", testing::tricklingReply());
    if (testing::endsAtTimeLimit(server, *clock, ModelManager::requestTimeLimit,
                                 [&] { manager->fetchModels(true); }, 1)) {
        EXPECT_FALSE(manager->isLoading());
        ASSERT_TRUE(manager->error());
        EXPECT_EQ(rt::describe(manager->error()), "The request timed out.");
        EXPECT_EQ(manager->cloudModels().size(), 2u);
    }
    EXPECT_EQ(clock->pendingCount(), 0u) << "a timer outlived its request";

    // An empty list is a valid answer: it replaces the two models and clears the timeout's error,
    // where a failed fetch would have kept them.
    serve("[]");
    manager->fetchModels(true);
    EXPECT_FALSE(manager->error());
    EXPECT_TRUE(manager->cloudModels().empty());
}

TEST_F(CatalogueTest, TheCacheSurvivesARestartAndClearingRemovesIt) {
    serve(catalogueJSON);
    makeManager()->fetchModels(false);
    EXPECT_TRUE(defaults->contains(ModelManager::cacheKey));
    EXPECT_TRUE(defaults->contains(ModelManager::cacheTimestampKey));

    // The first manager is already destroyed, so only the settings carry the list over; this one
    // has it without a request.
    auto restarted = makeManager();
    EXPECT_EQ(restarted->cloudModels().size(), 2u);
    restarted->fetchModels(false);  // still fresh
    EXPECT_EQ(server.requestCount(), 1u);

    restarted->clearCache();
    EXPECT_FALSE(defaults->contains(ModelManager::cacheKey));
    EXPECT_FALSE(defaults->contains(ModelManager::cacheTimestampKey));
    EXPECT_TRUE(restarted->cloudModels().empty());
    restarted->fetchModels(false);
    EXPECT_EQ(server.requestCount(), 2u);

    // A cached list without its time is shown, but is never fresh.
    defaults->remove(ModelManager::cacheTimestampKey);
    // The fetch before this wrote the cache again; with just the time removed the list is still
    // read, but fetchModels(false) asks the server.
    auto untimed = makeManager();
    EXPECT_EQ(untimed->cloudModels().size(), 2u);
    untimed->fetchModels(false);
    EXPECT_EQ(server.requestCount(), 3u);

    // An undecodable cache is left in place and ignored.
    const std::string junk = "{not json";
    // The fetch above has stored a time again, so only the list itself is bad here. Building a
    // manager on it must neither throw nor delete the key.
    defaults->set(ModelManager::cacheKey, rt::Bytes(junk.begin(), junk.end()));
    EXPECT_TRUE(makeManager()->cloudModels().empty());
    EXPECT_TRUE(defaults->contains(ModelManager::cacheKey));
}

TEST_F(CatalogueTest, ModelStateStreamYieldsTheStateAfterEveryAssignment) {
    serve(catalogueJSON);
    auto manager = makeManager();
    ModelDownloadManager downloads(ModelDownloadManager::Environment{defaults, nullptr, nullptr});
    auto client = ModelClient::make(*manager, downloads, clock);
    // The stream is opened and its first item read before the fetch: that item is the state at the
    // start, still empty.
    auto stream = client.observeModelState();
    EXPECT_EQ(stream.next()->cloudModels.size(), 0u);
    client.fetchModels(true);
    // Loading, error cleared, the new list, not loading.
    auto a = stream.next(), b = stream.next(), c = stream.next(), d = stream.next();
    EXPECT_TRUE(a->isLoading && b->isLoading && c->isLoading);
    EXPECT_TRUE(a->cloudModels.empty() && b->cloudModels.empty());
    EXPECT_EQ(c->cloudModels.size(), 2u);
    EXPECT_FALSE(d->isLoading);
    EXPECT_EQ(*d, client.getCurrentState());
    EXPECT_EQ(client.getDefaultModel().name(), "parakeet-tdt-0.6b-v2");
    // The test client has a default of its own, the other on-device model, so expectations written
    // for one client do not hold for the other.
    EXPECT_EQ(ModelClient::testValue().getDefaultModel().name(), "parakeet-tdt-1.1b-v3");
}

// Two exception_ptrs to different objects are unequal, so comparing them directly would make two
// such failures different states. As only presence counts, equal states may hold different errors,
// and whoever needs the cause must read it rather than compare.
TEST_F(CatalogueTest, ModelStatesCompareErrorsByPresenceOnly) {
    auto e1 = std::make_exception_ptr(rt::GenericError("a"));
    auto e2 = std::make_exception_ptr(rt::GenericError("b"));
    EXPECT_EQ((ModelState{{}, false, e1}), (ModelState{{}, false, e2}));
    EXPECT_NE((ModelState{{}, false, e1}), (ModelState{{}, false, nullptr}));
    EXPECT_NE((ModelState{{}, true, nullptr}), (ModelState{{}, false, nullptr}));
}

}  // namespace
}  // namespace velto

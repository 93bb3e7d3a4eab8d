// The reference server through the application's own REST client: what the application reads at
// launch and after a dictation decodes, the session it signs in is one the auth routes accept, and
// the transcript it answers is the one set.
#include <gtest/gtest.h>

#include "VeltoClient/Generated/Client.h"
#include "VeltoClient/Runtime/URLSessionTransport.h"
#include "devserver/ReferenceServer.h"
#include "platform/net/URLSession.h"

namespace velto::devserver {
namespace {

namespace S = client::Components::Schemas;
namespace Op = client::Operations;

// Each test starts a server of its own, so accounts, history and transcripts set in one test are
// absent from the next.
class ReferenceServerTest : public ::testing::Test {
protected:
    void SetUp() override { reference.start(); }

    // Builds a new client on each call and reads the server's address at that moment, so it still
    // works after the server was stopped and started again. The clients share one session.
    client::Client api() {
        client::URLSessionTransport::Configuration transport;
        transport.session = session;
        return client::Client(*platform::URL::parse(reference.url()), client::Configuration{},
                              std::make_shared<client::URLSessionTransport>(transport), {});
    }

    // GET of an auth route with the cookie of a Set-Cookie text.
    platform::DataTaskResult getWithCookie(const std::string& path, const std::string& setCookie) {
        platform::URLRequest request(*platform::URL::parse(reference.url() + path));
        // With the session's own cookie handling off, the header set below is the one that decides
        // who is signed in.
        request.httpShouldHandleCookies = false;
        // Keeps the text before the first semicolon: "name=value; Path=/" becomes "name=value".
        // Without a semicolon find gives npos and the whole text is used.
        request.setValue(setCookie.substr(0, setCookie.find(';')), "Cookie");
        return session->data(request);
    }

    ReferenceServer reference;
    std::shared_ptr<platform::URLSession> session =
        std::make_shared<platform::URLSession>(platform::URLSessionConfiguration::ephemeral());
};

TEST_F(ReferenceServerTest, CatalogueHoldsOneStreamingCloudModel) {
    auto models = api().models_list().ok().body.json;
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].id, ReferenceServer::streamingModelName);
    EXPECT_EQ(models[0].runtime, S::ModelInfo::RuntimePayload::cloud);
    EXPECT_TRUE(models[0].supportsStreamingInput);
    EXPECT_TRUE(models[0].supportsStreamingOutput);
}

TEST_F(ReferenceServerTest, SignedInSessionIsAcceptedAndSigningInAgainKeepsTheAccount) {
    const auto first = reference.signIn("a@velto.test", "pw-1");
    EXPECT_EQ(first.rfind(std::string(AuthServer::sessionCookieName) + "=", 0), 0u) << first;
    const auto second = reference.signIn("a@velto.test", "pw-1");
    // The second sign-in opens another session and leaves the first one alive, hence two live
    // sessions for one account.
    EXPECT_NE(first, second);
    EXPECT_EQ(reference.auth().liveSessionCount(), 2u);

    auto reply = getWithCookie("/api/auth/get-session", second);
    ASSERT_EQ(reply.response.statusCode, 200);
    auto body = rt::Json::parse(reply.data);
    EXPECT_EQ(body["user"]["email"], "a@velto.test");

    // The account keeps its password: a different one is refused, not taken as a new account under
    // the same address.
    EXPECT_THROW(reference.signIn("a@velto.test", "wrong"), std::runtime_error);
}

TEST_F(ReferenceServerTest, SyncedHistoryIsListedWithTheLastVersionOfEachItem) {
    S::HistoryItem item;
    item.id = "item-1";
    item.modelId = "cloud/reference-streaming";
    item.runtime = S::HistoryItem::RuntimePayload::cloud;
    // Sends one item per request. The item is passed in at each call, so the change made to it
    // between the two calls goes up with the second.
    auto sync = [&](const S::HistoryItem& i) {
        Op::History_sync::Input input;
        input.body = Op::History_sync::Input::Body{S::HistorySyncRequest{{i}}};
        return api().history_sync(input).ok().body.json;
    };
    EXPECT_EQ(sync(item).count, 1);
    // Same id with a changed flag: the stored item has to be replaced, so the list below still
    // holds one entry and shows the new value.
    item.isFavorite = true;
    sync(item);

    auto listed = api().history_list().ok().body.json;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "item-1");
    EXPECT_EQ(listed[0].isFavorite, std::optional<bool>(true));
}

// A history of a few thousand items goes up in one request of several megabytes.
TEST_F(ReferenceServerTest, ALargeHistorySyncIsStoredWhole) {
    std::vector<S::HistoryItem> items(4000);
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].id = "item-" + std::to_string(i);
        // 4000 names of 400 letters are 1,600,000 characters in the request. The letter repeats
        // every 26 items, so item 0 and item 26 both use 'a'.
        items[i].modelName = std::string(400, static_cast<char>('a' + i % 26));
        items[i].modelId = "cloud/reference-streaming";
        items[i].runtime = S::HistoryItem::RuntimePayload::cloud;
    }
    Op::History_sync::Input input;
    input.body = Op::History_sync::Input::Body{S::HistorySyncRequest{items}};
    EXPECT_EQ(api().history_sync(input).ok().body.json.count, 4000);
    // Read back with a separate request, so the count answered above is checked against what was
    // really kept, and the listing must return it in one reply.
    EXPECT_EQ(api().history_list().ok().body.json.size(), 4000u);
}

TEST_F(ReferenceServerTest, UploadAnswersTheFixedTranscriptAndEditsKeepTheTextUntilOneIsSet) {
    // The transcript has to be set before the upload it should answer. The bytes sent are only a
    // stub of a WAV header, so the text cannot come from the audio.
    reference.setFixedTranscript("Set before the upload.");
    auto upload = api().transcribe_upload(Op::Transcribe_upload::Input{
        {"cloud/reference-streaming"},
        Op::Transcribe_upload::Input::Body::audioWav(client::HTTPBody("RIFF....WAVE"))});
    EXPECT_EQ(upload.ok().body.json.text, "Set before the upload.");

    Op::Edit_create::Input edit;
    // The body is optional and must be given a value before its fields can be reached.
    edit.body = Op::Edit_create::Input::Body{};
    edit.body->json.text = "leave me be";
    auto edited = api().edit_create(edit).ok().body.json;
    EXPECT_EQ(edited.text, "leave me be");
    EXPECT_FALSE(edited.wasEdited);

    // An edited text set answers every edit from then on, as an edit of the text sent.
    reference.setEditedText("Left as it was.");
    // The same request is sent again; only the server's setting has changed, and the text sent now
    // comes back as the original.
    edited = api().edit_create(edit).ok().body.json;
    EXPECT_EQ(edited.text, "Left as it was.");
    EXPECT_EQ(edited.originalText, "leave me be");
    EXPECT_TRUE(edited.wasEdited);
}

TEST_F(ReferenceServerTest, StoppedServerHasNoURLAndStartsAfresh) {
    // Opens a session first, so the count of zero after the restart shows that it was dropped and
    // not that there never was one.
    reference.signIn();
    reference.stop();
    EXPECT_EQ(reference.url(), "");
    // The auth part can be reached only while the server runs; asking for it in between throws
    // instead of returning a stale object.
    EXPECT_THROW(reference.auth(), std::logic_error);
    reference.start();
    EXPECT_NE(reference.url(), "");
    EXPECT_EQ(reference.auth().liveSessionCount(), 0u);
    EXPECT_EQ(api().models_list().ok().body.json.size(), 1u);
}

}  // namespace
}  // namespace velto::devserver

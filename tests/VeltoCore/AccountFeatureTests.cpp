/*
 * Checks the account screen's feature by sending it actions through a TestStore and comparing the
 * state after each one. The AuthGateway is replaced by a spy that notes its calls as text in a
 * shared log, so a test can see both sides: what changed on the screen and what was asked of the
 * gateway. Sending an action without a lambda states that the state must not change. The tests
 * call finish() before reading the log, so that the started calls are done by then.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "VeltoCore/Features/Account/AccountFeature.h"
#include "runtime/TestStore.h"
#include "tests/VeltoCore/FeatureTestSupport.h"

using namespace velto;
using namespace velto::core;
using namespace velto::core::testing;
using Account = AccountFeature;

namespace {

// GoogleTest makes a new fixture for each test, so the log starts empty. The lambda from deps()
// captures its own shared pointer and not the fixture, so the log stays alive as long as the
// store's dependencies need it.
struct AccountFeatureTests : ::testing::Test {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::function<void(rt::DependencyValues&)> deps() {
        return [log = log](rt::DependencyValues& d) { d.set<AuthGateway>(spyAuth(log)); };
    }
};

// The password must be taken for the call before the state forgets it. The field is cleared by the
// tap itself, yet the log has to show "hunter2", along with the address as it stood at the tap and
// not the later edit.
TEST_F(AccountFeatureTests, SignInForwardsTheTypedTextsAndForgetsThePassword) {
    rt::TestStore<Account> store(Account::State{}, deps());
    store.send(Account::emailChanged{"ada@example.com"},
               [](auto& s) { s.email = "ada@example.com"; });
    store.send(Account::passwordChanged{"hunter2"}, [](auto& s) { s.password = "hunter2"; });
    store.send(Account::signInTapped{}, [](auto& s) { s.password.clear(); });
    // A later edit does not reach the call already started.
    store.send(Account::emailChanged{"other@example.com"},
               [](auto& s) { s.email = "other@example.com"; });
    store.finish();
    EXPECT_EQ(log->calls(), std::vector<std::string>{"signIn(ada@example.com, hunter2)"});
}

// Empty fields are not checked here: the call goes out with two empty texts, logged as "signUp(,
// )". The state stays the same, since the password was already empty.
TEST_F(AccountFeatureTests, SignUpWithEmptyFieldsPassesThemUnchanged) {
    rt::TestStore<Account> store(Account::State{}, deps());
    store.send(Account::signUpTapped{});
    store.finish();
    EXPECT_EQ(log->calls(), std::vector<std::string>{"signUp(, )"});
}

TEST_F(AccountFeatureTests, EachTapIsOneCallAndNoneIsCancelledOrAnswered) {
    Account::State signedOut;
    rt::TestStore<Account> store(signedOut, deps());
    store.send(Account::signInGoogleTapped{});
    store.send(Account::signInGoogleTapped{});
    store.send(Account::signInGithubTapped{});
    store.send(Account::signOutTapped{});  // while signed out, still forwarded
    store.finish();                        // exhaustive: no action came back
    auto calls = log->calls();
    // The calls may finish in any order, so the log is sorted before comparing. The double Google
    // entry shows that the second tap neither replaced nor cancelled the first.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"signInWithGitHub", "signInWithGoogle",
                                               "signInWithGoogle", "signOut"}));
}

// The name and the status text are set to values that don't agree, "Ada" and "Signed out", so a
// reducer that tidied them up by itself would be noticed. Two toggles lead from signIn to signUp
// and back, and neither may touch another field.
TEST_F(AccountFeatureTests, ToggleSwitchesOnlyTheModeAndTheMirrorWaitsForASnapshot) {
    Account::State start;
    start.email = "ada@example.com";
    start.signedInName = "Ada";
    start.authStatusText = "Signed out";
    rt::TestStore<Account> store(start, deps());
    store.send(Account::toggleAuthModeTapped{},
               [](auto& s) { s.authMode = Account::AuthMode::signUp; });
    store.send(Account::toggleAuthModeTapped{},
               [](auto& s) { s.authMode = Account::AuthMode::signIn; });
    store.send(Account::signInTapped{});  // isSignedIn and the status stay as they were
    // Sends the address that is already there, so no change is expected.
    store.send(Account::emailChanged{"ada@example.com"});
    store.finish();
}

TEST(AccountFeatureValues, AuthModeRawValuesAreExact) {
    EXPECT_EQ(rt::fromRawValue<Account::AuthMode>("signUp"), Account::AuthMode::signUp);
    EXPECT_EQ(rt::fromRawValue<Account::AuthMode>("signin"), std::nullopt);
}

// The password must stay out of both texts that could end up in a log or a failure message: the
// streamed state and the description of the action that carries it. The check for the address
// makes sure that the description isn't simply empty.
TEST(AccountFeatureValues, TheStateDescriptionNeverShowsThePassword) {
    Account::State s;
    s.email = "ada@example.com";
    s.password = "hunter2";
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str().find("hunter2"), std::string::npos) << os.str();
    EXPECT_NE(os.str().find("ada@example.com"), std::string::npos);
    EXPECT_EQ(
        rt::debugDescription(Account::Action{Account::passwordChanged{"hunter2"}}).find("hunter2"),
        std::string::npos);
}

}  // namespace

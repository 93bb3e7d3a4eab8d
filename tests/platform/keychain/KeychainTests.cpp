/*
 * Holds the keychain backends to one contract: missing items, exact bytes, replacement, separate
 * names and steady reads during writes. The fixture picks a backend from the test parameter, gives
 * each test a fresh service name and removes the known accounts afterwards. Further tests cover
 * what belongs to one backend, such as error statuses, the report of a blocking call on the main
 * executor and injected failures. An absent item shows as an empty optional or false, while a
 * failed call throws KeychainCallError.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/keychain/InMemoryKeychain.h"
#include "platform/keychain/Keychain.h"
#include "runtime/Issue.h"
#include "runtime/MainExecutor.h"
#include "runtime/Uuid.h"

namespace velto::platform {
namespace {

// The parameter of the suite: SetUp chooses the implementation from it and backendName turns it
// into a test name.
enum class Backend { inMemory, secretService };

// Supplies the suffix of each generated test name, which GoogleTest limits to letters, digits and
// underscores.
std::string backendName(const testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::inMemory ? "InMemory" : "SecretService";
}

// Runs each case against the in-memory keychain and against the private keyring that
// scripts/test-env starts; never against the user's own keyring.
class KeychainTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::secretService) {
            // Skipping returns from SetUp before a keychain is made. The test body is then not
            // run, but TearDown still is.
            if (!std::getenv("VELTO_TEST_KEYRING_DIR"))
                GTEST_SKIP() << "no private keyring (run under scripts/test-env)";
            keychain = Keychain::secretService();
        } else {
            keychain = Keychain::inMemory();
        }
        // A service of its own per test, so runs never see each other's items.
        service = "velto.tests." + rt::Uuid::random().uuidString();
    }
    void TearDown() override {
        // The pointer is null when SetUp skipped the test.
        if (!keychain) return;
        // Cleanup knows just these accounts, with no group and with "group". A test that stores
        // under another name must extend the list, or its item stays behind in the keyring.
        for (const auto& account : {"a", "b", "device_id"}) {
            keychain->remove({service, account, std::nullopt});
            keychain->remove({service, account, "group"});
        }
    }
    // Leaving out the group names a different item from any grouped one with the same account.
    KeychainItemKey key(std::string account, std::optional<std::string> group = std::nullopt) {
        return {service, std::move(account), std::move(group)};
    }

    std::shared_ptr<Keychain> keychain;
    std::string service;
};

TEST_P(KeychainTest, MissingItemReadsAsNothing) {
    EXPECT_EQ(keychain->read(key("a")), std::nullopt);
    EXPECT_FALSE(keychain->remove(key("a")));
}

TEST_P(KeychainTest, WrittenBytesReadBackExactly) {
    // The explicit length of 10 keeps the bytes after the embedded NUL; building from the literal
    // alone would stop at "nul".
    const std::string cases[] = {"plain text", std::string("nul\0inside", 10), "\xff\xfe not utf-8",
                                 ""};
    // The cases share one key, so each write after the first also replaces a value of different
    // content.
    for (const auto& data : cases) {
        keychain->write(key("a"), data, KeychainAccessibility::afterFirstUnlock);
        EXPECT_EQ(keychain->read(key("a")), data);
    }
}

TEST_P(KeychainTest, WriteReplacesTheItemAndRemoveDeletesIt) {
    keychain->write(key("a"), "first", KeychainAccessibility::whenUnlockedThisDeviceOnly);
    keychain->write(key("a"), "second", KeychainAccessibility::whenUnlockedThisDeviceOnly);
    EXPECT_EQ(keychain->read(key("a")), "second");
    EXPECT_TRUE(keychain->remove(key("a")));
    EXPECT_EQ(keychain->read(key("a")), std::nullopt);
}

TEST_P(KeychainTest, ServiceAccountAndAccessGroupEachNameAnItem) {
    keychain->write(key("a"), "plain", KeychainAccessibility::afterFirstUnlock);
    keychain->write(key("a", "group"), "grouped", KeychainAccessibility::afterFirstUnlock);
    keychain->write(key("b"), "other account", KeychainAccessibility::afterFirstUnlock);
    EXPECT_EQ(keychain->read(key("a")), "plain");
    EXPECT_EQ(keychain->read(key("a", "group")), "grouped");
    EXPECT_EQ(keychain->read(key("b")), "other account");
    // The same account under another service must not be found.
    EXPECT_EQ(keychain->read({service + ".other", "a", std::nullopt}), std::nullopt);

    // Removing the grouped item must leave the ungrouped one with the same account in place.
    EXPECT_TRUE(keychain->remove(key("a", "group")));
    EXPECT_EQ(keychain->read(key("a")), "plain");
}

// A reader never finds the item missing while a writer replaces it again and again.
TEST_P(KeychainTest, ReplacingNeverLeavesTheItemMissing) {
    // The item has to exist before the reader starts, or an early read would rightly find nothing
    // and count as a miss.
    keychain->write(key("a"), "value-0", KeychainAccessibility::afterFirstUnlock);
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        // The reader polls without pause until the last write is done, so a backend that deletes
        // and then recreates the item risks being caught in between.
        while (!done.load()) {
            if (!keychain->read(key("a"))) ++missing;
            ++reads;
        }
    });
    for (int i = 1; i <= 40; ++i)
        keychain->write(key("a"), "value-" + std::to_string(i),
                        KeychainAccessibility::afterFirstUnlock);
    done = true;
    // After the join the counters are final and no read overlaps the last check.
    reader.join();
    EXPECT_EQ(missing.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(keychain->read(key("a")), "value-40");
}

// Runs each TEST_P case once per backend.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainTest,
                         testing::Values(Backend::inMemory, Backend::secretService), backendName);

TEST(KeychainSecretService, ItemNeedsServiceAndAccount) {
    auto keychain = Keychain::secretService();
    // The error is caught by hand because its status has to be checked as well as its type. If
    // nothing is thrown, FAIL ends the test.
    try {
        keychain->read({"", "a", std::nullopt});
        FAIL() << "expected an error";
    } catch (const KeychainCallError& e) {
        EXPECT_EQ(e.status, static_cast<std::int32_t>(KeychainStatus::param));
    }
}

// The service can take the bus's time-out to answer: a call on the main thread is a fault.
TEST(KeychainSecretService, ACallOnTheMainExecutorIsReported) {
    std::vector<std::string> issues;
    // Collects reported issues in a vector so that the test can compare them with the expected
    // text.
    rt::ScopedIssueReporter reporter(
        [&](const std::string& message, const std::source_location&) { issues.push_back(message); });
    rt::ManualMainExecutor main;
    // Installs the manual executor as the main one for this scope, which makes the call below
    // count as running on it.
    rt::ScopedMainExecutor scoped(main);
    // The report does not replace the outcome of the call, which still throws. Comparing the whole
    // list then shows that the issue was reported exactly once.
    EXPECT_THROW(Keychain::secretService()->read({"", "a", std::nullopt}), KeychainCallError);
    EXPECT_EQ(issues,
              std::vector<std::string>{"A blocking keychain call was made on the main executor."});
}

TEST(KeychainInMemory, InjectedFailuresAreReportedNotMistakenForMissingItems) {
    InMemoryKeychain keychain;
    KeychainItemKey key{"s", "a", std::nullopt};
    keychain.write(key, "kept", KeychainAccessibility::afterFirstUnlock);
    // An injected failure stays in force until it is cleared with std::nullopt. Reads and writes
    // are set separately.
    keychain.failReads(KeychainStatus::authFailed);
    EXPECT_THROW(keychain.read(key), KeychainCallError);
    keychain.failReads(std::nullopt);
    keychain.failWrites(KeychainStatus::notAvailable);
    // A failed write must change nothing: the old value and its accessibility are both checked
    // afterwards. The read works because only writes are still set to fail.
    EXPECT_THROW(keychain.write(key, "new", KeychainAccessibility::afterFirstUnlock),
                 KeychainCallError);
    EXPECT_EQ(keychain.read(key), "kept");
    EXPECT_EQ(keychain.accessibility(key), KeychainAccessibility::afterFirstUnlock);
}

TEST(KeychainStatusText, DescribesKnownAndUnknownStatuses) {
    // A known status adds its message after a colon, and extra detail appears in parentheses after
    // the number. A status without a known text yields no message instead of a made-up one.
    EXPECT_EQ(KeychainCallError(-25300).description(),
              "Keychain error -25300: The specified item could not be found in the keychain.");
    EXPECT_EQ(KeychainCallError(-1, "bus").description(), "Keychain error -1 (bus)");
    EXPECT_EQ(keychainStatusMessage(12345), std::nullopt);
}

}  // namespace
}  // namespace velto::platform

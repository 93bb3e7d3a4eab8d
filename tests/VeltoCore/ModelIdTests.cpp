/*
 * Checks how model ids are brought into the form "local/name" or "cloud/name", how they are taken
 * apart again, and how the provider enum is written as text and JSON. The first test runs a table
 * through normalize and feeds each result back in, which ties normalize, isNamespaced and
 * canonical together. The later tests cover canonical on its own, the builders and the accessors,
 * with the empty id standing for the default local model throughout.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "VeltoCore/Models/ModelProvider.h"
#include "VeltoCore/Models/TranscriptionModelID.h"

using velto::core::ModelProvider;
using velto::core::TranscriptionModelID;

namespace {

struct NormalizeCase {
    std::string input;
    std::string normalized;
    // Describes the input, not the result: "q7-ultra" has false here although its normalized form
    // carries a prefix.
    bool namespaced;
};

}  // namespace

// The table traces the order of the rules. Text is trimmed first and blank text gives the default.
// A prefix followed by a name is kept. "parakeet-v2" and the "parakeet:" forms give the default,
// other "parakeet-" names become local, and the rest becomes cloud.
TEST(TranscriptionModelIDTests, NormalizeMapsStoredLegacyAndBareIds) {
    const std::string def = "local/parakeet-tdt-0.6b-v2";
    const NormalizeCase cases[] = {
        {"", def, false},
        {" \n\t \r\n", def, false},
        {"\u00A0\u3000", def, false},  // no-break and ideographic spaces are trimmed too
        {def, def, true},
        {" cloud/q7-ultra\n", "cloud/q7-ultra", true},
        {"parakeet-v2", def, false},
        {"parakeet:small", def, false},
        {"parakeet:large-v9", def, false},
        {"parakeet:", def, false},
        {"parakeet-tdt-1.1b", "local/parakeet-tdt-1.1b", false},
        {"parakeet-", "local/parakeet-", false},
        {"q7-ultra", "cloud/q7-ultra", false},
        {"Parakeet-v2", "cloud/Parakeet-v2", false},  // no case folding
        {"local/", "cloud/local/", false},            // nothing follows the prefix
        {"cloud/", "cloud/cloud/", false},
        {"Local/x", "cloud/Local/x", false},
        {"  local/x  ", "local/x", true},
        {"local/ x", "local/ x", true},  // inner blanks stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: \"" + c.input + "\"");
        EXPECT_EQ(TranscriptionModelID::normalize(c.input), c.normalized);
        // The padded "  local/x  " counts as namespaced, so this check ignores outer blanks too.
        // Blank input does not count, even though it normalizes to a namespaced id.
        EXPECT_EQ(TranscriptionModelID::isNamespaced(c.input), c.namespaced);
        // Normalising is idempotent and always lands in canonical's domain.
        EXPECT_TRUE(TranscriptionModelID::isNamespaced(c.normalized));
        // "cloud/local/" shows why this matters: the bare "local/" gains a prefix once, and on the
        // second pass "cloud/" is followed by text, so nothing more is added.
        EXPECT_EQ(TranscriptionModelID::normalize(c.normalized), c.normalized);
        EXPECT_EQ(TranscriptionModelID::canonical(c.normalized), c.normalized);
    }
}

TEST(TranscriptionModelIDTests, CanonicalAgreesWithNormalizeInsideItsDomain) {
    // The domain covers blank ids and prefixed ids, with or without outer blanks.
    for (std::string id : {"", "   ", "local/parakeet-tdt-0.6b-v2", "\tcloud/q7-ultra \n", "cloud/x", " local/y"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(TranscriptionModelID::canonical(id), TranscriptionModelID::normalize(id));
    }
    EXPECT_EQ(TranscriptionModelID::canonical(""), "local/parakeet-tdt-0.6b-v2");
    // Outside the domain the id is normalised rather than passed on bare.
    EXPECT_EQ(TranscriptionModelID::canonical("q7-ultra"), "cloud/q7-ultra");
}

TEST(TranscriptionModelIDTests, BuildersAndAccessors) {
    EXPECT_EQ(TranscriptionModelID::local("parakeet-tdt-0.6b-v2"), "local/parakeet-tdt-0.6b-v2");
    // Builders only put the prefix in front. The blank in " x" survives, unlike outer blanks
    // passed to normalize.
    EXPECT_EQ(TranscriptionModelID::local(" x"), "local/ x");
    EXPECT_EQ(TranscriptionModelID::cloud("q7-ultra"), "cloud/q7-ultra");
    EXPECT_EQ(TranscriptionModelID::defaultLocalID, "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(TranscriptionModelID::defaultLocalModelName, "parakeet-tdt-0.6b-v2");

    struct Case {
        std::string id;
        bool local, cloud;
        // At most one of the two is set in a row, matching the flag that is true.
        std::optional<std::string> localName, cloudName;
    };
    const Case cases[] = {
        {"local/parakeet-tdt-0.6b-v2", true, false, "parakeet-tdt-0.6b-v2", std::nullopt},
        {"cloud/q7-ultra", false, true, std::nullopt, "q7-ultra"},
        {"", true, false, "parakeet-tdt-0.6b-v2", std::nullopt},  // the empty id is the default model
        {"  local/a \n", true, false, "a", std::nullopt},
        {"cloud/b", false, true, std::nullopt, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(TranscriptionModelID::isLocal(c.id), c.local);
        EXPECT_EQ(TranscriptionModelID::isCloud(c.id), c.cloud);
        // The accessors trim as well: "  local/a \n" gives "a", without the prefix and without the
        // trailing blanks.
        EXPECT_EQ(TranscriptionModelID::localModelName(c.id), c.localName);
        EXPECT_EQ(TranscriptionModelID::cloudModelName(c.id), c.cloudName);
    }
}

TEST(ModelProviderTests, RawValuesDisplayNamesAndJson) {
    EXPECT_EQ(velto::rt::allCases<ModelProvider>(),
              (std::array{ModelProvider::parakeet, ModelProvider::cloud}));
    EXPECT_EQ(velto::rt::fromRawValue<ModelProvider>("cloud"), ModelProvider::cloud);
    EXPECT_EQ(velto::rt::fromRawValue<ModelProvider>("Cloud"), std::nullopt);
    EXPECT_EQ(displayName(ModelProvider::parakeet), "Parakeet");
    EXPECT_EQ(displayName(ModelProvider::cloud), "Cloud");

    velto::rt::Json j = ModelProvider::parakeet;
    EXPECT_EQ(j, "parakeet");
    EXPECT_EQ(j.get<ModelProvider>(), ModelProvider::parakeet);
    // The display name is no raw value, and a number is no text. Both must surface as the
    // runtime's own DecodingError.
    EXPECT_THROW(velto::rt::Json("Cloud").get<ModelProvider>(), velto::rt::DecodingError);
    EXPECT_THROW(velto::rt::Json(1).get<ModelProvider>(), velto::rt::DecodingError);
}

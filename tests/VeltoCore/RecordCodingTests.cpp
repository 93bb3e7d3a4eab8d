// Records of the value, app-group and wire layers refuse to write what no reader could take
// back, and report a null required member as a missing value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeltoClient/Generated/Components.h"
#include "VeltoClient/Runtime/JSONCoding.h"
#include "VeltoCore/Models/CapturedContext.h"
#include "VeltoCore/Models/DiarizedUtterance.h"
#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoKeyboardShared/Runtime/VeltoRuntimeStatus.h"
#include "VeltoKeyboardShared/Runtime/VeltoTranscriptState.h"

using velto::rt::DecodingError;
using velto::rt::EncodingError;
using velto::rt::Json;
namespace json = velto::rt::json;

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double notANumber = std::numeric_limits<double>::quiet_NaN();

// A record that encodes without error, so each test can spoil one member and know that this member
// caused the failure. The id is random, so two calls give unequal items.
velto::core::HistoryItemData historyItem() {
    velto::core::HistoryItemData h;
    h.id = velto::rt::Uuid::random();
    h.text = "Hello";
    h.modelName = "Parakeet V2";
    h.modelProvider = "parakeet";
    h.duration = 3;
    return h;
}

// Runs the read and returns the kind of its DecodingError. Other exception types pass through and
// fail the test by themselves.
DecodingError::Kind kindOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const DecodingError& e) {
        return e.kind;
    }
    // Records the failure before returning, because the value returned below is also a legitimate
    // kind: a caller expecting dataCorrupted would otherwise pass without any error having been
    // thrown.
    ADD_FAILURE() << "no error";
    return DecodingError::Kind::dataCorrupted;
}

}  // namespace

TEST(RecordEncodingTests, NonFiniteNumbersAreAnEncodingErrorInsteadOfANullNoReaderTakes) {
    velto::core::DiarizedUtterance utterance{
        velto::rt::Uuid::random(), "SPEAKER_00", inf, 2, "hi", std::nullopt};
    EXPECT_THROW(utterance.toJson(), EncodingError);
    // Makes the start finite again, so that the confidence alone is to blame for the next error.
    // This also covers an optional member.
    utterance.startTime = 1;
    utterance.confidence = notANumber;
    EXPECT_THROW(utterance.toJson(), EncodingError);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_THROW((velto::core::SpeakerTurn{"A", 0, -inf, std::nullopt}.toJson()), EncodingError);

    auto item = historyItem();
    item.duration = notANumber;
    EXPECT_THROW(item.toJson(), EncodingError);
    item = historyItem();
    // A date can be non-finite as well, since it is built from a floating-point number of seconds.
    item.timestamp = velto::rt::Date::fromTimeIntervalSince1970(inf);
    EXPECT_THROW(item.toJson(), EncodingError);

    // Finite values still make the round trip through text.
    item = historyItem();
    // Goes through dumped text and not just the JSON value, so number formatting and parsing are
    // part of the check.
    EXPECT_EQ(velto::core::HistoryItemData::fromJson(json::parse(json::dump(item.toJson()))), item);
}

TEST(RecordEncodingTests, TextThatIsNotUtf8IsAnEncodingErrorOfTheLayer) {
    velto::core::CapturedContext context;
    // The byte E9 is é in Latin-1. In UTF-8 it opens a three-byte sequence, and here the string
    // ends right after it.
    context.selectedText = "caf\xE9";
    EXPECT_THROW(context.toJson(), EncodingError);
    auto item = historyItem();
    item.tags = {"caf\xE9"};
    EXPECT_THROW(item.toJson(), EncodingError);
    velto::keyboard::VeltoTranscriptState transcript{"caf\xE9", "", 1};
    EXPECT_THROW(transcript.toJson(), EncodingError);

    context.selectedText = "café";
    EXPECT_EQ(velto::core::CapturedContext::fromJson(json::parse(json::dump(context.toJson()))),
              context);
}

TEST(RecordDecodingTests, IntegersBeyondSixtyFourBitsAreRefusedNotWrapped) {
    auto status = velto::keyboard::VeltoRuntimeStatus{}.toJson();
    // This is 2^64 - 1. It fits an unsigned 64-bit integer but exceeds the signed maximum of
    // 9223372036854775807; a plain conversion would wrap it to -1.
    status["updatedAtMs"] = json::parse("18446744073709551615");
    EXPECT_EQ(kindOf([&] { velto::keyboard::VeltoRuntimeStatus::fromJson(status); }),
              DecodingError::Kind::dataCorrupted);
    auto transcript =
        json::parse(R"({"partial":"","final":"","updatedAtMs":18446744073709551615})");
    EXPECT_THROW(velto::keyboard::VeltoTranscriptState::fromJson(transcript), DecodingError);
    EXPECT_THROW(velto::client::decodeJSON<std::int64_t>(json::parse("18446744073709551615")),
                 DecodingError);
}

TEST(RecordDecodingTests, ARequiredMemberThatIsNullIsAValueNotFound) {
    using K = DecodingError::Kind;
    // All other members are valid, so the null speakerId is the only possible cause of the error.
    auto utterance = json::parse(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","speakerId":null,
                                      "startTime":0,"endTime":1,"text":"hi"})");
    EXPECT_EQ(kindOf([&] { velto::core::DiarizedUtterance::fromJson(utterance); }),
              K::valueNotFound);
    // The same member is now absent instead of null, which must give a different kind.
    utterance.erase("speakerId");
    EXPECT_EQ(kindOf([&] { velto::core::DiarizedUtterance::fromJson(utterance); }), K::keyNotFound);

    // Encoding a default record first supplies the remaining members, so the test needs no list of
    // them.
    auto status = velto::keyboard::VeltoRuntimeStatus{}.toJson();
    status["micPrimed"] = nullptr;
    EXPECT_EQ(kindOf([&] { velto::keyboard::VeltoRuntimeStatus::fromJson(status); }),
              K::valueNotFound);

    // The wire records follow the same convention.
    using Track = velto::client::Components::Schemas::TrackResponse;
    EXPECT_EQ(kindOf([&] { velto::client::decodeJSONText<Track>(R"({"success":null})"); }),
              K::valueNotFound);
    EXPECT_EQ(kindOf([&] { velto::client::decodeJSONText<Track>(R"({})"); }), K::keyNotFound);
    // That an error is thrown is already asserted above; this block looks only at the path, which
    // must name the offending member.
    try {
        velto::client::decodeJSONText<Track>(R"({"success":null})");
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.path, "success");
    }
}

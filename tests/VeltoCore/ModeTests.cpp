/*
 * Checks the fixed texts of two mode enums and the behaviour of the id type that wraps one of
 * them. The enum tests walk tables that pair enumerators with their raw, display and description
 * texts. The id tests start from loose text or JSON, build ids through the parsing, built-in and
 * custom factories, and then compare raw value, built-in mode and custom identity. An id can carry
 * the text of a built-in word and still be custom, so several tests check that the two parts are
 * kept apart.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "VeltoCore/Models/ShortcutMode.h"
#include "VeltoCore/Models/TranscriptionMode.h"
#include "VeltoCore/Models/TranscriptionModeID.h"

using namespace velto::core;
using velto::rt::Json;

// The rows also fix the order of allCases, because case i is compared with row i. Reordering the
// enum breaks this test even when the texts stay the same.
TEST(TranscriptionModeTests, CasesTextsAndRawValues) {
    struct Row {
        TranscriptionMode mode;
        const char *raw, *display, *description;
    };
    const Row rows[] = {
        {TranscriptionMode::off, "off", "Off", "Raw transcription, no AI processing"},
        {TranscriptionMode::auto_, "auto", "Auto", "Automatically detects app and adjusts formatting"},
        {TranscriptionMode::notes, "notes", "Notes", "Optimized for document writing and note-taking"},
        {TranscriptionMode::email, "email", "Email", "Professional tone for email composition"},
        {TranscriptionMode::chat, "chat", "Chat", "Casual tone for messaging apps"},
        {TranscriptionMode::code, "code", "Code", "Preserves technical terms and syntax"},
    };
    auto all = velto::rt::allCases<TranscriptionMode>();
    // Must be an ASSERT: the loop indexes rows by the size of all, so an extra enum case would
    // otherwise read past the end of the table.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(all[i], r.mode);
        EXPECT_EQ(velto::rt::rawValue(r.mode), r.raw);
        EXPECT_EQ(displayName(r.mode), r.display);
        EXPECT_EQ(description(r.mode), r.description);
        EXPECT_EQ(velto::rt::fromRawValue<TranscriptionMode>(r.raw), r.mode);
        // Display names differ from raw values only in the capital letter, so this shows that the
        // raw lookup is case-sensitive: "off" is found, "Off" is not.
        EXPECT_EQ(velto::rt::fromRawValue<TranscriptionMode>(r.display), std::nullopt) << r.display;
    }
}

// Parsing trims, lower-cases and then compares the whole text with the built-in words. "  Email\n"
// becomes "email" and is built-in, while "off mode" merely starts with such a word and stays
// custom.
TEST(TranscriptionModeIDTests, ParseGrammar) {
    const std::string upperUuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const std::string lowerUuid = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> raw;  // nothing: parses to no id
        // Left empty for a case that has a raw text, this means the id must be custom.
        std::optional<TranscriptionMode> builtIn;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" \t\n ", std::nullopt, std::nullopt},
        {"  Email\n", "email", TranscriptionMode::email},
        {"OFF", "off", TranscriptionMode::off},
        {"auto", "auto", TranscriptionMode::auto_},
        {"\u00A0Code\u2028", "code", TranscriptionMode::code},
        {upperUuid, lowerUuid, std::nullopt},
        {"my-mode", "my-mode", std::nullopt},
        {"É-Mode", "é-mode", std::nullopt},  // Unicode lower-casing, not just ASCII
        {"off mode", "off mode", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<absent>"));
        auto id = TranscriptionModeID::parse(c.text);
        // Cases without an expected raw text end here; the lines below dereference both optionals.
        if (!c.raw) {
            EXPECT_FALSE(id.has_value());
            continue;
        }
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->rawValue(), *c.raw);
        EXPECT_EQ(id->builtIn(), c.builtIn);
        EXPECT_EQ(id->isCustom(), !c.builtIn.has_value());
    }
}

TEST(TranscriptionModeIDTests, DerivedValues) {
    auto off = TranscriptionModeID::parse(std::string("OFF"));
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, TranscriptionModeID::builtInID(TranscriptionMode::off));
    // Off is the one mode shown here without an active raw value; notes and the custom id below
    // return their text.
    EXPECT_EQ(off->activeRawValue(), std::nullopt);
    EXPECT_EQ(off->customModeID(), std::nullopt);
    EXPECT_EQ(off->customModeUUID(), std::nullopt);

    auto notes = TranscriptionModeID::builtInID(TranscriptionMode::notes);
    EXPECT_EQ(notes.activeRawValue(), "notes");

    auto custom = TranscriptionModeID::parse(std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    ASSERT_TRUE(custom);
    // Parsed from upper-case text while the id stores lower case, so the comparisons below hold
    // only if letter case plays no part in the UUID value.
    auto uuid = velto::rt::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(custom->customModeUUID(), uuid);
    // Two accessors differ only in the case of their last letter: customModeId is compared with a
    // UUID, customModeID with the lower-case text.
    EXPECT_EQ(custom->customModeId(), uuid);
    EXPECT_EQ(custom->customModeID(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(custom->activeRawValue(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");

    // A custom id need not be a UUID. Such an id still has its text, but the UUID view is empty.
    auto word = TranscriptionModeID::parse(std::string("team-notes"));
    ASSERT_TRUE(word);
    EXPECT_EQ(word->customModeUUID(), std::nullopt);
    EXPECT_EQ(word->customModeID(), "team-notes");

    // customID neither recognises built-in words nor accepts blanks.
    auto c = TranscriptionModeID::customID("  Notes ");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rawValue(), "notes");
    EXPECT_TRUE(c->isCustom());
    // Both ids have the raw value "notes", so equality has to look at the built-in part as well.
    EXPECT_NE(*c, notes);
    EXPECT_FALSE(TranscriptionModeID::customID(" \n"));

    // Three insertions leave two elements: the repeated built-in id collapses, and the custom
    // "notes" stays separate from it.
    std::unordered_set<TranscriptionModeID> set{notes, *c, notes};
    EXPECT_EQ(set.size(), 2u);
}

TEST(TranscriptionModeIDTests, JsonForm) {
    auto chat = TranscriptionModeID::builtInID(TranscriptionMode::chat);
    // The builtIn member is written for built-in ids and left out, not set to null, for custom
    // ones.
    EXPECT_EQ(chat.toJson(), Json::parse(R"({"rawValue":"chat","builtIn":"chat"})"));
    auto custom = *TranscriptionModeID::customID("abc");
    EXPECT_EQ(custom.toJson(), Json::parse(R"({"rawValue":"abc"})"));
    for (const auto& id : {chat, custom}) EXPECT_EQ(TranscriptionModeID::fromJson(id.toJson()), id);

    // A decoded "notes" without builtIn is a custom id, not the built-in one.
    auto decoded = TranscriptionModeID::fromJson(Json::parse(R"({"rawValue":"notes","builtIn":null})"));
    EXPECT_TRUE(decoded.isCustom());
    EXPECT_NE(decoded, TranscriptionModeID::builtInID(TranscriptionMode::notes));
    // Decoding does not check that the two agree.
    auto odd = TranscriptionModeID::fromJson(Json::parse(R"({"rawValue":"x","builtIn":"email"})"));
    EXPECT_EQ(odd.rawValue(), "x");
    EXPECT_EQ(odd.builtIn(), TranscriptionMode::email);

    // In turn: the raw value is missing, the built-in word has the wrong letter case, the raw
    // value is a number, and the document is an array instead of an object.
    for (const char* bad : {R"({"builtIn":"chat"})", R"({"rawValue":"a","builtIn":"Chat"})",
                            R"({"rawValue":7})", R"(["chat"])"})
        EXPECT_THROW(TranscriptionModeID::fromJson(Json::parse(bad)), velto::rt::DecodingError) << bad;
}

// Here the stored text is the label itself, so the lower-case enumerator name "toggle" does not
// parse, and rewording a label also changes the JSON form.
TEST(ShortcutModeTests, RawValuesAreTheDisplayNames) {
    EXPECT_EQ(velto::rt::allCases<ShortcutMode>(),
              (std::array{ShortcutMode::toggle, ShortcutMode::pushToTalk}));
    EXPECT_EQ(velto::rt::fromRawValue<ShortcutMode>("Toggle"), ShortcutMode::toggle);
    EXPECT_EQ(velto::rt::fromRawValue<ShortcutMode>("toggle"), std::nullopt);
    EXPECT_EQ(velto::rt::fromRawValue<ShortcutMode>("Push to Talk"), ShortcutMode::pushToTalk);
    EXPECT_EQ(displayName(ShortcutMode::pushToTalk), "Push to Talk");
    EXPECT_EQ(description(ShortcutMode::toggle), "Click to start/stop recording");
    EXPECT_EQ(description(ShortcutMode::pushToTalk), "Hold to record, release to stop");
    EXPECT_EQ(Json(ShortcutMode::pushToTalk), "Push to Talk");
}

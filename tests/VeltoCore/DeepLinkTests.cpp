/*
 * Checks how velto links are read from URLs and written back. Reading goes from the scheme to the
 * host, which names a command, and then to the query, which is kept both as an ordered item list
 * and as a name-to-value map behind typed accessors. Writing takes a request, drops what is blank
 * or false and percent-encodes the rest. The last tests feed a built link back into the parser and
 * pin the command texts and sets.
 */
#include <gtest/gtest.h>

#include "VeltoCore/AppDomain/VeltoDeepLink.h"

using namespace velto;
using namespace velto::core;
using Link = VeltoDeepLink;
using Command = VeltoDeepLink::Command;

namespace {

// Parses only as a plain URL. Whether the scheme and host make it a velto link is left to the code
// under test, so foreign schemes can be passed too.
platform::URL url(std::string_view text) {
    auto u = platform::URL::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return *u;
}

std::optional<Link::Parsed> parse(std::string_view text) {
    return Link::parse(url(text));
}

TEST(DeepLinkTests, HostsNameCommands) {
    struct Case {
        const char* link;
        // An empty command means that the link parsed but its host names no known command. That is
        // different from Link::parse returning nullopt, which happens for a foreign scheme.
        std::optional<Command> command;
        const char* normalizedHost;
    };
    // The host is percent-decoded and lowercased but not trimmed, while the command lookup does
    // ignore surrounding space: "%20start-session" keeps its leading space in normalizedHost and
    // still means startSession. Hosts must match in full, so "start" names nothing.
    const Case cases[] = {
        {"velto://start-session", Command::startSession, "start-session"},
        {"VELTO://Start-Session", Command::startSession, "start-session"},
        {"velto://", Command::app, ""},
        {"velto:start-session", Command::app, ""},     // no authority, hence no host
        {"velto:///start-session", Command::app, ""},  // empty host, the rest is path
        {"velto://start-session/more/path?auto_start_run=on#frag", Command::startSession,
         "start-session"},
        {"velto://start", std::nullopt, "start"},
        {"velto://%20start-session", Command::startSession, " start-session"},
        {"velto://auth-callback?code=1", Command::authCallback, "auth-callback"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.link);
        ASSERT_TRUE(p) << c.link;
        EXPECT_EQ(p->command, c.command) << c.link;
        EXPECT_EQ(p->normalizedHost, c.normalizedHost) << c.link;
    }
    auto p = parse("velto://start-session");
    EXPECT_TRUE(p->queryItems.empty());
    EXPECT_TRUE(p->queryValues.empty());
    // The path before the query and the fragment after it do not leak into the value: the flag
    // text read is exactly "on".
    EXPECT_EQ(parse("velto://start-session/x?auto_start_run=on#f")->autoStartRun(), true);
}

TEST(DeepLinkTests, OnlyTheVeltoSchemeIsALink) {
    // The scheme must match in full, so a longer one that merely begins with velto is refused, as
    // are relative texts that have no scheme.
    for (auto text : {"velto-debug://start-session", "velto-nightly://arm-mic",
                      "https://velto.app/start-session", "start-session", "/start-session"}) {
        EXPECT_EQ(Link::parse(url(text)), std::nullopt) << text;
        EXPECT_FALSE(Link::isDeepLink(url(text))) << text;
    }
    // The scheme is compared without regard to case, and an unknown host such as "x" does not stop
    // it from being a link.
    EXPECT_TRUE(Link::isDeepLink(url("VeLtO://x")));
}

TEST(DeepLinkTests, QueryItemsKeepOrderAndTheLastValueWins) {
    // Case is ignored for scheme, host and flag value but not for query names, so only the
    // lowercase auto_return feeds the accessor.
    auto p = parse("VELTO://START-SESSION?AUTO_RETURN=1&auto_return=YeS");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->command, Command::startSession);
    ASSERT_EQ(p->queryItems.size(), 2u);
    EXPECT_EQ(p->queryItems[0].name, "AUTO_RETURN");  // another name, never read
    EXPECT_EQ(p->queryValues.at("AUTO_RETURN"), "1");
    EXPECT_EQ(p->autoReturn(), true);

    // A repeated name stays twice in the item list, but the map keeps the later value: 1 followed
    // by 0 reads as false.
    p = parse("velto://stop-run?auto_return=1&auto_return=0");
    EXPECT_EQ(p->queryItems,
              (std::vector<Link::QueryItem>{{"auto_return", "1"}, {"auto_return", "0"}}));
    EXPECT_EQ(p->queryValues.at("auto_return"), "0");
    EXPECT_EQ(p->autoReturn(), false);

    // A name without "=" has no value in the item list but reads as an empty string through
    // handoffId. A name that is absent altogether gives nullopt, as the bundle id shows.
    p = parse("velto://arm-mic?handoff_id");
    EXPECT_EQ(p->queryItems, (std::vector<Link::QueryItem>{{"handoff_id", std::nullopt}}));
    EXPECT_EQ(p->handoffId(), std::optional<std::string>(""));
    EXPECT_EQ(p->boolValue(Link::QueryItemName::handoffId), std::nullopt);
    EXPECT_EQ(p->returnHostBundleId(), std::nullopt);

    p = parse("velto://x?a=1+2&b=%2B&c=%20sp%20");
    EXPECT_EQ(p->queryValues.at("a"), "1+2");  // "+" is never a space
    EXPECT_EQ(p->queryValues.at("b"), "+");
    EXPECT_EQ(p->queryValues.at("c"), " sp ");

    // The mode text is decoded, trimmed and lowercased before it becomes an id. An empty value
    // counts as no mode at all.
    p = parse("velto://start-session?auto_start_mode=%20Email%20");
    EXPECT_EQ(p->autoStartMode(), TranscriptionModeID::builtInID(TranscriptionMode::email));
    EXPECT_EQ(parse("velto://start-session?auto_start_mode=")->autoStartMode(), std::nullopt);
}

TEST(DeepLinkTests, FlagTexts) {
    // Three outcomes are possible: true, false, or nullopt for text that is no flag, so an
    // unreadable value is not mistaken for false. Case and surrounding white space do not matter.
    const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
        {"1", true},
        {"true", true},
        {"YES", true},
        {"y", true},
        {"On", true},
        {" TRUE ", true},
        {"0", false},
        {"false", false},
        {"no", false},
        {"N", false},
        {"off", false},
        {"2", std::nullopt},
        {"", std::nullopt},
        {"maybe", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(Link::parseBool(text), value) << text.value_or("nil");
    EXPECT_EQ(parse("velto://x?auto_return=%20TRUE%20")->autoReturn(), true);
}

TEST(DeepLinkTests, BuildingWritesItemsInTheirOrderAndParsesBack) {
    // The fields are positional: command, return bundle, auto return, auto start run, start mode,
    // handoff id. The false run flag leaves no trace in the URL, the texts are trimmed, and the
    // space inside "handoff 1" becomes %20.
    Link::Request r{Command::startSession,
                    "  com.example.notes ",
                    true,
                    false,
                    TranscriptionModeID::builtInID(TranscriptionMode::notes),
                    " handoff 1 "};
    auto built = Link::makeURL(r);
    ASSERT_TRUE(built);
    EXPECT_EQ(
        built->absoluteString(),
        "velto://"
        "start-session?return_host_bundle=com.example.notes&auto_return=1&auto_start_mode=notes&"
        "handoff_id=handoff%201");

    EXPECT_EQ(Link::makeURL({Command::app})->absoluteString(), "velto://");
    EXPECT_EQ(Link::makeURL({Command::app, std::nullopt, true})->absoluteString(),
              "velto://?auto_return=1");
    // A blank bundle id and a false flag are both left out, and with no items remaining the "?" is
    // omitted as well.
    EXPECT_EQ(Link::makeURL({Command::stopRun, "   ", false})->absoluteString(),
              "velto://stop-run");
    // A mode that is present but empty is still written, with nothing after the "=". This differs
    // from a blank bundle id, which is dropped.
    EXPECT_EQ(Link::makeURL({Command::armMic, std::nullopt, std::nullopt, std::nullopt,
                             TranscriptionModeID("", std::nullopt)})
                  ->absoluteString(),
              "velto://arm-mic?auto_start_mode=");

    // Awkward characters survive the round trip.
    const std::string awkward = "a&b=c#d%e f+g";
    auto back =
        Link::parse(*Link::makeURL({Command::armMic, std::nullopt, std::nullopt, true,
                                    TranscriptionModeID("ABC-def", std::nullopt), awkward}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->command, Command::armMic);
    EXPECT_EQ(back->handoffId(), awkward);
    EXPECT_EQ(back->autoStartRun(), true);
    // A flag that was never set comes back as nullopt, not as false.
    EXPECT_EQ(back->autoReturn(), std::nullopt);
    EXPECT_EQ(back->autoStartMode()->rawValue(), "abc-def");
}

TEST(DeepLinkTests, CommandTextsAndSets) {
    // The raw-value lookup is exact, while commandForHost trims and lowercases first. That is why
    // "Start-Session" fails in one and works in the other.
    EXPECT_EQ(Link::commandFromRawValue(""), Command::app);
    EXPECT_EQ(Link::commandFromRawValue("Start-Session"), std::nullopt);
    EXPECT_EQ(Link::commandForHost(" Start-Session "), Command::startSession);
    EXPECT_EQ(Link::commandForHost(std::nullopt), Command::app);
    EXPECT_EQ(Link::host(Command::app), std::nullopt);
    EXPECT_EQ(Link::host(Command::themeSettings), std::optional<std::string>("theme-settings"));
    EXPECT_EQ(Link::urlString(Command::app), "velto://");
    EXPECT_EQ(Link::urlString(Command::armMic), Link::armMicURLString);
    EXPECT_EQ(Link::urlString(std::string_view("")), "velto://");
    // These counts are pinned: a new command, or one moved into the runtime set, needs a change
    // here.
    EXPECT_EQ(rt::allCases<Command>().size(), 11u);
    EXPECT_EQ(Link::runtimeCommands().size(), 5u);
    EXPECT_TRUE(Link::settingsCommands().count(Command::openSettings));
    EXPECT_TRUE(Link::Host::startOrArmHosts().count("arm-mic"));
    EXPECT_EQ(Link::normalizedHost(url("velto://ARM-MIC")), "arm-mic");
    EXPECT_EQ(Link::command(url("velto://keyboard-settings")), Command::keyboardSettings);
}

}  // namespace

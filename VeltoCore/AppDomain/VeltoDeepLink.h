/*
 * Defines the command names, query names and data types shared by the reading and the writing of
 * links. Parsed holds what was read, both as an ordered item list and as a map by name, while
 * Request holds what is to be written. Command texts live in Host, and the table at the end ties
 * each enumerator to its text for lookup in both directions. The outer struct can't be constructed
 * and serves only as a scope for its types, constants and static functions.
 */
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoCore/Models/TranscriptionModeID.h"
#include "platform/net/URL.h"
#include "runtime/RawValue.h"

namespace velto::core {

// The grammar of "velto" URLs: the host names a command, query items carry its parameters. A
// pure value layer: parsing only reads a link, and nothing here acts on one.
struct VeltoDeepLink {
    VeltoDeepLink() = delete;

    // The command sets are ordered by enumerator value, so reordering these changes how the sets
    // iterate. app and authCallback belong to neither the runtime nor the settings set.
    enum class Command {
        app,
        startSession,
        armMic,
        startRun,
        stopRun,
        stopSession,
        openSettings,
        keyboardSettings,
        languageSettings,
        themeSettings,
        authCallback,
    };

    // These texts must stay lower-case: commandForHost lower-cases the host before its lookup, so
    // a capital letter here would make that command unreachable from a link.
    struct Host {
        Host() = delete;
        static constexpr std::string_view startSession = "start-session";
        static constexpr std::string_view armMic = "arm-mic";
        static constexpr std::string_view startRun = "start-run";
        static constexpr std::string_view stopRun = "stop-run";
        static constexpr std::string_view stopSession = "stop-session";
        static constexpr std::string_view openSettings = "open-settings";
        static constexpr std::string_view keyboardSettings = "keyboard-settings";
        static constexpr std::string_view languageSettings = "language-settings";
        static constexpr std::string_view themeSettings = "theme-settings";
        static constexpr std::string_view authCallback = "auth-callback";

        // Text counterparts of the command sets further down. A command added to one group must go
        // into both forms, or checks by host and by command will disagree.
        static const std::set<std::string>& runtimeHosts();
        static const std::set<std::string>& settingsHosts();
        static const std::set<std::string>& startOrArmHosts();
    };

    // Matched exactly. Item names are percent-decoded but not lower-cased, so "Auto_Return" is not
    // found.
    struct QueryItemName {
        QueryItemName() = delete;
        static constexpr std::string_view returnHostBundle = "return_host_bundle";
        static constexpr std::string_view autoReturn = "auto_return";
        static constexpr std::string_view autoStartRun = "auto_start_run";
        static constexpr std::string_view autoStartMode = "auto_start_mode";
        static constexpr std::string_view handoffId = "handoff_id";
    };

    struct QueryItemValue {
        QueryItemValue() = delete;
        // The one text makeURL writes for true; parseBool accepts it among others.
        static constexpr std::string_view enabled = "1";
    };

    // Must change together with scheme: makeURL writes this text, while isDeepLink tests the
    // other.
    static constexpr std::string_view prefix = "velto://";
    static constexpr std::string_view scheme = "velto";
    // The full URLs here are spelled out, not built from prefix and Host, so a renamed host has to
    // be changed in both places.
    static constexpr std::string_view startSessionURLString = "velto://start-session";
    static constexpr std::string_view armMicURLString = "velto://arm-mic";
    static constexpr std::string_view keyboardSettingsURLString = "velto://keyboard-settings";
    static constexpr std::string_view languageSettingsURLString = "velto://language-settings";
    static constexpr std::string_view themeSettingsURLString = "velto://theme-settings";
    static constexpr std::string_view authCallbackURLString = "velto://auth-callback";

    struct Request {
        Command command = Command::app;
        // Trimmed when written, and left out when blank; handoffId is treated the same way.
        std::optional<std::string> returnHostBundleId;
        // False does not survive a round trip: makeURL omits it, so it reads back as absent. The
        // same holds for autoStartRun.
        std::optional<bool> autoReturn;
        std::optional<bool> autoStartRun;
        std::optional<TranscriptionModeID> autoStartMode;
        std::optional<std::string> handoffId;

        friend bool operator==(const Request&, const Request&) = default;
    };

    struct QueryItem {
        std::string name;
        // Absent when the item has no "=", but "" when nothing follows the "="; queryValues merges
        // the two cases.
        std::optional<std::string> value;
        friend bool operator==(const QueryItem&, const QueryItem&) = default;
    };

    struct Parsed {
        std::optional<Command> command;  // absent when the host names no command
        std::string normalizedHost;      // lower-cased, not trimmed
        // Keeps link order, repeated names and items with an empty name, so use this when the one
        // value per name in queryValues is not enough.
        std::vector<QueryItem> queryItems;
        std::map<std::string, std::string> queryValues;  // last value per name; "" for no value

        std::optional<std::string> returnHostBundleId() const;
        std::optional<bool> autoReturn() const;
        std::optional<bool> autoStartRun() const;
        std::optional<TranscriptionModeID> autoStartMode() const;
        std::optional<std::string> handoffId() const;
        // Absent both for a missing item and for text that is no known boolean; queryValues tells
        // the two apart.
        std::optional<bool> boolValue(std::string_view name) const;

        friend bool operator==(const Parsed&, const Parsed&) = default;
    };

    static const std::set<Command>& runtimeCommands();
    static const std::set<Command>& settingsCommands();
    static const std::set<Command>& startOrArmCommands();

    // Absent unless the scheme is "velto" in any letter case.
    static std::optional<Parsed> parse(const platform::URL& url);
    // Absent when the assembled text does not parse as a URL.
    static std::optional<platform::URL> makeURL(const Request& request);
    static bool isDeepLink(const platform::URL& url);
    static std::string normalizedHost(const platform::URL& url);
    static std::optional<Command> command(const platform::URL& url);
    // No host or a blank one is `app`; else the command whose text is the trimmed, lower-cased
    // host.
    static std::optional<Command> commandForHost(const std::optional<std::string>& host);
    // "1", "true", "yes", "y", "on" / "0", "false", "no", "n", "off" after trimming and
    // lower-casing; anything else is absent.
    static std::optional<bool> parseBool(const std::optional<std::string>& text);
    // Joins prefix and host as given, without escaping the host or checking that it names a
    // command.
    static std::string urlString(std::string_view host);
    // The command with exactly this text; "" is `app`.
    static std::optional<Command> commandFromRawValue(std::string_view raw);
    // Absent for app, which the function singles out before any table lookup.
    static std::optional<std::string> host(Command command);
    static std::string urlString(Command command);
};

}  // namespace velto::core

// Lets rt::rawValue and rt::fromRawValue map Command to text and back. It has to be visible before
// code uses either of them on Command, and a new enumerator needs an entry here as well as a text
// in Host.
template <>
struct velto::rt::RawValueTable<velto::core::VeltoDeepLink::Command> {
    using C = core::VeltoDeepLink::Command;
    static constexpr std::array entries{
        std::pair{C::app, std::string_view("")},
        std::pair{C::startSession, core::VeltoDeepLink::Host::startSession},
        std::pair{C::armMic, core::VeltoDeepLink::Host::armMic},
        std::pair{C::startRun, core::VeltoDeepLink::Host::startRun},
        std::pair{C::stopRun, core::VeltoDeepLink::Host::stopRun},
        std::pair{C::stopSession, core::VeltoDeepLink::Host::stopSession},
        std::pair{C::openSettings, core::VeltoDeepLink::Host::openSettings},
        std::pair{C::keyboardSettings, core::VeltoDeepLink::Host::keyboardSettings},
        std::pair{C::languageSettings, core::VeltoDeepLink::Host::languageSettings},
        std::pair{C::themeSettings, core::VeltoDeepLink::Host::themeSettings},
        std::pair{C::authCallback, core::VeltoDeepLink::Host::authCallback},
    };
};

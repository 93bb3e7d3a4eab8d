/*
 * Turns URLs into commands with parameters, and back again. parse checks the scheme, splits the
 * query, folds the items into a map by name and looks up the command from the host; the accessors
 * of Parsed then read that map on demand. makeURL goes the other way and writes only the
 * parameters that carry something. Command lookups go through the raw value table, which takes its
 * texts from Host.
 */
#include "VeltoCore/AppDomain/VeltoDeepLink.h"

#include "runtime/Text.h"

namespace velto::core {
namespace {

using Command = VeltoDeepLink::Command;

// Absent only when no item has this name; an item without a value gives "".
std::optional<std::string> valueOf(const VeltoDeepLink::Parsed& p, std::string_view name) {
    auto it = p.queryValues.find(std::string(name));
    if (it == p.queryValues.end()) return std::nullopt;
    return it->second;
}

// Falls back to the raw text when decoding yields nothing, so a malformed escape keeps its item
// instead of losing it.
std::string decoded(std::string_view text) {
    return platform::removingPercentEncoding(text).value_or(std::string(text));
}

// Items split at "&", name and value at the first "="; "+" is a plus sign, never a space.
std::vector<VeltoDeepLink::QueryItem> splitQuery(std::string_view query) {
    std::vector<VeltoDeepLink::QueryItem> items;
    // Without this return the loop would run once and produce an item with an empty name.
    if (query.empty()) return items;
    std::size_t start = 0;
    // The test is <= so that a trailing "&" still counts: "a=1&" has size 4, the first pass sets
    // start to 4, and a second pass adds an item with an empty name.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        auto piece = query.substr(start, end - start);
        // Only the first "=" separates: "a=b=c" gives name "a" and value "b=c", "a=" gives the
        // value "", and "a" gives no value.
        auto eq = piece.find('=');
        VeltoDeepLink::QueryItem item;
        // Decoding comes after splitting, so an escaped "%26" or "%3D" ends up as text and is not
        // taken for a separator.
        item.name = decoded(eq == std::string_view::npos ? piece : piece.substr(0, eq));
        if (eq != std::string_view::npos) item.value = decoded(piece.substr(eq + 1));
        items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

std::string encodedItem(std::string_view name, std::string_view value) {
    return platform::addingPercentEncoding(name, platform::URLCharacterSet::urlQueryItemAllowed) +
           "=" +
           platform::addingPercentEncoding(value, platform::URLCharacterSet::urlQueryItemAllowed);
}

// Blank text counts as not given, which keeps makeURL from writing an item with an empty value.
std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = rt::text::trimmed(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

// The set is built on the first call and lives until the program ends, so the returned reference
// stays valid. C++ makes this first initialisation thread-safe. The other set functions below work
// the same way.
const std::set<std::string>& VeltoDeepLink::Host::runtimeHosts() {
    static const std::set<std::string> hosts{std::string(startSession), std::string(armMic),
                                             std::string(startRun), std::string(stopRun),
                                             std::string(stopSession)};
    return hosts;
}

const std::set<std::string>& VeltoDeepLink::Host::settingsHosts() {
    static const std::set<std::string> hosts{std::string(keyboardSettings),
                                             std::string(languageSettings),
                                             std::string(themeSettings), std::string(openSettings)};
    return hosts;
}

const std::set<std::string>& VeltoDeepLink::Host::startOrArmHosts() {
    static const std::set<std::string> hosts{std::string(startSession), std::string(armMic)};
    return hosts;
}

const std::set<Command>& VeltoDeepLink::runtimeCommands() {
    static const std::set<Command> commands{Command::startSession, Command::armMic,
                                            Command::startRun, Command::stopRun,
                                            Command::stopSession};
    return commands;
}

const std::set<Command>& VeltoDeepLink::settingsCommands() {
    static const std::set<Command> commands{Command::keyboardSettings, Command::languageSettings,
                                            Command::themeSettings, Command::openSettings};
    return commands;
}

const std::set<Command>& VeltoDeepLink::startOrArmCommands() {
    static const std::set<Command> commands{Command::startSession, Command::armMic};
    return commands;
}

// Decoded but not trimmed, so a link from elsewhere can yield a blank id, although makeURL writes
// none.
std::optional<std::string> VeltoDeepLink::Parsed::returnHostBundleId() const {
    return valueOf(*this, QueryItemName::returnHostBundle);
}

std::optional<bool> VeltoDeepLink::Parsed::autoReturn() const {
    return boolValue(QueryItemName::autoReturn);
}

std::optional<bool> VeltoDeepLink::Parsed::autoStartRun() const {
    return boolValue(QueryItemName::autoStartRun);
}

// The optional text is handed on as it is, so TranscriptionModeID::parse also decides what a
// missing item means.
std::optional<TranscriptionModeID> VeltoDeepLink::Parsed::autoStartMode() const {
    return TranscriptionModeID::parse(valueOf(*this, QueryItemName::autoStartMode));
}

std::optional<std::string> VeltoDeepLink::Parsed::handoffId() const {
    return valueOf(*this, QueryItemName::handoffId);
}

std::optional<bool> VeltoDeepLink::Parsed::boolValue(std::string_view name) const {
    return parseBool(valueOf(*this, name));
}

bool VeltoDeepLink::isDeepLink(const platform::URL& url) {
    auto s = url.scheme();
    return s && rt::text::lowercased(*s) == scheme;
}

std::string VeltoDeepLink::normalizedHost(const platform::URL& url) {
    return rt::text::lowercased(url.host().value_or(""));
}

// Looks at the host alone. A URL of another scheme with the host "start-run" also gives startRun,
// so call isDeepLink first or use parse, which does.
std::optional<Command> VeltoDeepLink::command(const platform::URL& url) {
    return commandForHost(url.host());
}

std::optional<Command> VeltoDeepLink::commandForHost(const std::optional<std::string>& host) {
    if (!host) return Command::app;
    auto text = rt::text::lowercased(rt::text::trimmed(*host));
    if (text.empty()) return Command::app;
    return rt::fromRawValue<Command>(text);
}

std::optional<VeltoDeepLink::Parsed> VeltoDeepLink::parse(const platform::URL& url) {
    if (!isDeepLink(url)) return std::nullopt;
    Parsed parsed;
    auto host = url.host();
    parsed.normalizedHost = rt::text::lowercased(host.value_or(""));
    if (auto query = url.query()) parsed.queryItems = splitQuery(*query);
    // Later items overwrite earlier ones: "a=1&a=2" leaves "2", and "a=1&a" leaves "".
    for (const auto& item : parsed.queryItems)
        parsed.queryValues[item.name] = item.value.value_or("");
    // An unknown host still gives a Parsed, with the command absent, so callers must check the
    // command separately from the result of parse.
    parsed.command = commandForHost(host);
    return parsed;
}

std::optional<platform::URL> VeltoDeepLink::makeURL(const Request& request) {
    std::string text = std::string(prefix) + std::string(rt::rawValue(request.command));
    std::vector<std::string> items;
    if (auto bundle = trimmedNonEmpty(request.returnHostBundleId))
        items.push_back(encodedItem(QueryItemName::returnHostBundle, *bundle));
    // Comparing the optional with true leaves the item out for both false and absent.
    if (request.autoReturn == true)
        items.push_back(encodedItem(QueryItemName::autoReturn, QueryItemValue::enabled));
    if (request.autoStartRun == true)
        items.push_back(encodedItem(QueryItemName::autoStartRun, QueryItemValue::enabled));
    if (request.autoStartMode)
        items.push_back(
            encodedItem(QueryItemName::autoStartMode, request.autoStartMode->rawValue()));
    if (auto handoff = trimmedNonEmpty(request.handoffId))
        items.push_back(encodedItem(QueryItemName::handoffId, *handoff));
    for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "?" : "&") + items[i];
    return platform::URL::parse(text);
}

std::optional<bool> VeltoDeepLink::parseBool(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = rt::text::lowercased(rt::text::trimmed(*text));
    if (t == "1" || t == "true" || t == "yes" || t == "y" || t == "on") return true;
    if (t == "0" || t == "false" || t == "no" || t == "n" || t == "off") return false;
    return std::nullopt;
}

std::string VeltoDeepLink::urlString(std::string_view host) {
    return std::string(prefix) + std::string(host);
}

std::optional<Command> VeltoDeepLink::commandFromRawValue(std::string_view raw) {
    return rt::fromRawValue<Command>(raw);
}

std::optional<std::string> VeltoDeepLink::host(Command command) {
    if (command == Command::app) return std::nullopt;
    return std::string(rt::rawValue(command));
}

std::string VeltoDeepLink::urlString(Command command) {
    return urlString(rt::rawValue(command));
}

}  // namespace velto::core

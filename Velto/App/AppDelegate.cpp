#include "Velto/App/AppDelegate.h"

#include <iostream>
#include <string_view>

#include "Velto/System/KeyboardShortcuts.h"
#include "platform/desktop/X11EscapeMonitor.h"
#include "platform/desktop/X11GlobalShortcuts.h"
#include "runtime/AppStorage.h"
#include "runtime/PreferenceStore.h"

namespace velto {

namespace {

// The Escape monitor hears Escape whatever the modifiers: a recording shortcut on it cancelled
// the dictation it had just started, and its key-down then started another.
bool onEscape(const std::optional<KeyboardShortcut>& shortcut) {
    return shortcut && shortcut->key == "Escape";
}

// A recording shortcut on Escape stored by a version that let one be recorded is forgotten: the
// name reads as never set (its default, or none). None when that default is the other name's
// combination: the server keeps one grab of it, and one press would fire both.
void forgetEscapeShortcuts(const std::shared_ptr<rt::PreferenceStore>& defaults) {
    const KeyboardShortcuts::Name* names[] = {&KeyboardShortcuts::toggleRecording(),
                                              &KeyboardShortcuts::secondaryToggle()};
    for (const auto* name : names) {
        if (!onEscape(KeyboardShortcuts::getShortcut(*name, defaults))) continue;
        rt::AppStorage<std::string>(KeyboardShortcuts::storageKey(*name), "", defaults).reset();
        const auto* other = name == names[0] ? names[1] : names[0];
        const auto fallback = KeyboardShortcuts::getShortcut(*name, defaults);
        if (fallback && KeyboardShortcuts::getShortcut(*other, defaults) == fallback)
            KeyboardShortcuts::setShortcut(*name, std::nullopt, defaults);
    }
}

}  // namespace

AppDelegate::AppDelegate(Send send, Options options) : send_(std::move(send)), options_(options) {}

AppDelegate::~AppDelegate() = default;

std::ostream& AppDelegate::out() const {
    return options_.out ? *options_.out : std::cout;
}

void AppDelegate::applicationDidFinishLaunching() {
    // Before anything reads them: the settings' rows and the onboarding show what is bound.
    forgetEscapeShortcuts(rt::defaultAppStorage());
    if (options_.globalInput) registerShortcuts();
    installEscapeKeyMonitors();
    send_(AppFeature::appLaunched{});
    out() << "✅ Velto initialized - Menu bar app ready" << std::endl;
}

void AppDelegate::registerShortcuts() {
    // Both named shortcuts send the same actions: the root cannot tell them apart.
    auto alive = std::weak_ptr(alive_);
    shortcuts_ = platform::X11GlobalShortcuts::open([this, alive](int, bool keyDown) {
        if (alive.expired() || terminated_) return;
        if (keyDown)
            send_(AppFeature::shortcutKeyDown{});
        else
            send_(AppFeature::shortcutKeyUp{});
    });
    if (!shortcuts_) return;
    const auto defaults = rt::defaultAppStorage();
    for (const auto* name :
         {&KeyboardShortcuts::toggleRecording(), &KeyboardShortcuts::secondaryToggle()}) {
        auto shortcut = KeyboardShortcuts::getShortcut(*name, defaults);
        if (!shortcut) continue;
        if (auto id = shortcuts_->add(shortcut->key, shortcut->modifiers)) {
            grabs_[name->rawValue] = *id;
        } else {
            unavailable_.push_back(*shortcut);
            out() << "⚠️ Shortcut " << shortcut->text() << " is used by another application"
                  << std::endl;
        }
    }
}

std::optional<std::string> AppDelegate::rebindShortcut(
    const KeyboardShortcuts::Name& name, const std::optional<KeyboardShortcut>& shortcut) {
    const auto defaults = rt::defaultAppStorage();
    // The Escape monitor hears Escape whatever the modifiers: a press of Shift+Escape cancelled
    // the dictation and its key-down then started another.
    if (onEscape(shortcut))
        return "Escape cancels a dictation, so it cannot start one. Choose a different key.";
    // The server keeps one grab of a combination: both names on it would fire twice a press, a
    // dictation started and ended at once, and changing one would let go of the other's key.
    for (const auto* other :
         {&KeyboardShortcuts::toggleRecording(), &KeyboardShortcuts::secondaryToggle()})
        if (shortcut && other->rawValue != name.rawValue &&
            KeyboardShortcuts::getShortcut(*other, defaults) == shortcut)
            return "This shortcut is already the other recording shortcut. Choose a different one.";
    if (shortcuts_) {
        const auto old = grabs_.find(name.rawValue);
        if (old != grabs_.end()) {
            shortcuts_->remove(old->second);
            grabs_.erase(old);
        }
        std::optional<int> grabbed;
        if (shortcut) grabbed = shortcuts_->add(shortcut->key, shortcut->modifiers);
        if (shortcut && !grabbed) {
            // Keep the combination that worked.
            if (auto previous = KeyboardShortcuts::getShortcut(name, defaults))
                if (auto id = shortcuts_->add(previous->key, previous->modifiers))
                    grabs_[name.rawValue] = *id;
            return "This shortcut is used by another application. Choose a different one.";
        }
        if (grabbed) grabs_[name.rawValue] = *grabbed;
    }
    KeyboardShortcuts::setShortcut(name, shortcut, defaults);
    return std::nullopt;
}

void AppDelegate::suspendShortcuts(bool suspended) {
    if (shortcuts_) shortcuts_->setSuspended(suspended);
}

void AppDelegate::installEscapeKeyMonitors() {
    // The global monitor only observes: Escape still reaches the focused application.
    if (options_.globalInput && !escapeMonitor_)
        escapeMonitor_ = platform::X11EscapeMonitor::open([this, alive = std::weak_ptr(alive_)] {
            if (!alive.expired() && !terminated_) send_(AppFeature::escapePressed{});
        });
    localEscapeMonitor_ = true;
}

bool AppDelegate::localEscapeKeyDown(bool isAutoRepeat) {
    if (!hasLocalEscapeMonitor()) return false;
    if (!escapeMonitor_ && !isAutoRepeat) send_(AppFeature::escapePressed{});
    return true;
}

void AppDelegate::applicationDidBecomeActive() {
    send_(AppFeature::appBecameActive{});
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    send_(AppFeature::appWillTerminate{});
    terminated_ = true;
    escapeMonitor_.reset();
    shortcuts_.reset();
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
    for (const auto& text : urls) {
        auto url = platform::URL::parse(text);
        if (!url || !isSupportedURLScheme(*url)) continue;
        // A link's query can carry secrets (the sign-in callback's session cookie), and any page
        // can send a link of a megabyte: the log keeps what comes before the query, cut short.
        constexpr std::size_t loggedLength = 256;
        const auto& link = url->absoluteString();
        auto shown = std::string_view(link).substr(0, link.find_first_of("?#"));
        out() << "🔗 Deep link received: " << shown.substr(0, loggedLength)
              << (shown.size() > loggedLength ? "…" : "") << std::endl;
        send_(AppFeature::handleDeepLink{*url});
    }
}

}  // namespace velto

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/DefaultsError.h"
#include "runtime/PreferenceStore.h"

namespace velto::platform {

class DefaultsDatabase;

// User defaults over one SQLite file per domain or suite (<directory>/<name>.sqlite3).
//
// Values keep their exact type (bool, int64, double, text, blob, string array); the typed
// readers of rt::PreferenceStore apply the platform's coercions. Every UserDefaults of this
// process on one file shares one connection, so observers registered through any of them hear
// every change made through all of them, once the change is committed. Other processes using
// the same file see each committed write at their next read (WAL, busy timeout).
//
// Reads and writes throw DefaultsError when the file cannot be read or written.
class UserDefaults final : public rt::PreferenceStore {
    struct Passkey {};

public:
    // The application's own domain file.
    static std::shared_ptr<UserDefaults> standard();
    // The domain standard() opens; "app.velto.Velto" until the application sets its own.
    static void setStandardDomain(std::string domain);
    static std::string standardDomain();
    // The store standard() returns in place of the domain's file from now on (nullptr: the file
    // again): a run whose settings file cannot be opened keeps its settings in one store in
    // memory, which every holder shares, instead of each open throwing.
    static void setStandardReplacement(std::shared_ptr<UserDefaults> replacement);
    // A named suite, such as the app-group store shared with a companion process.
    static std::shared_ptr<UserDefaults> suite(const std::string& name);
    // A defaults file at an explicit path.
    static std::shared_ptr<UserDefaults> open(const std::filesystem::path& file);
    // A private store in memory; each call makes a new, empty one.
    static std::shared_ptr<UserDefaults> inMemory();

    // $VELTO_DEFAULTS_DIR if set, else $XDG_CONFIG_HOME/velto, else ~/.config/velto.
    static std::filesystem::path directory();

    // Where the file was moved aside because it was corrupt when it was opened, if it was.
    std::optional<std::filesystem::path> recoveredFrom() const;

    std::optional<rt::PreferenceValue> object(std::string_view key) const override;
    void set(std::string_view key, const rt::PreferenceValue& value) override;
    void remove(std::string_view key) override;
    std::vector<std::string> keys() const override;
    // BEGIN IMMEDIATE ... COMMIT: no other thread or process writes in between. A nested call
    // joins the outer transaction; when a body throws, its own writes are undone. Observers
    // hear of the writes once the outermost transaction has committed, each key once.
    void transaction(const std::function<void(rt::PreferenceStore&)>& body) override;
    rt::Subscription observe(std::string key, Observer observer) override;

    UserDefaults(Passkey, std::shared_ptr<DefaultsDatabase> database);
    ~UserDefaults() override;

private:
    static std::shared_ptr<UserDefaults> openNamed(const std::string& name);

    std::shared_ptr<DefaultsDatabase> database_;
};

}  // namespace velto::platform

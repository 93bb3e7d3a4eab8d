/*
 * Turns a domain or suite name into a database file and forwards reads, writes, transactions and
 * observers to the DefaultsDatabase for it. Named stores go through `openNamed`, which checks the
 * name, and then `open`, which makes the path absolute. Objects opened on the same file share one
 * database, so they see each other's transactions and notifications. The standard domain and its
 * replacement are process-wide and guarded by one mutex.
 */
#include "platform/defaults/UserDefaults.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/defaults/DefaultsDatabase.h"
#include "runtime/XdgFolders.h"

namespace fs = std::filesystem;

namespace velto::platform {
namespace {

// Guards the two variables below. It is not recursive, so no function may call another that locks
// it while holding it.
std::mutex g_domainMutex;
std::string g_standardDomain = "app.velto.Velto";
std::shared_ptr<UserDefaults> g_standardReplacement;

// A domain or suite name becomes a file name in the defaults folder; it must stay there.
void checkName(const std::string& name) {
    // "work" passes; "", ".work", "a/b" and "a..b" are refused. A NUL is refused because system
    // calls would end the path there.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
        throw DefaultsError::invalidName(name);
}

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, hence the fallback size.
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives a zero result with `found` null, so both are tested. `pw_dir`
    // points into `buf`; the returned path copies it before `buf` goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    throw DefaultsError::folderUnavailable("~/.config/velto", "the home folder is unknown");
}

}  // namespace

UserDefaults::UserDefaults(Passkey, std::shared_ptr<DefaultsDatabase> database)
    : database_(std::move(database)) {}

UserDefaults::~UserDefaults() = default;

fs::path UserDefaults::directory() {
    // The override wins, and a relative one is taken from the current folder. The environment is
    // read on each call, so a change affects stores opened later.
    if (const char* dir = std::getenv("VELTO_DEFAULTS_DIR"); dir && *dir)
        return fs::absolute(dir).lexically_normal();
    if (auto config = rt::xdgBaseFolder(rt::XdgBase::config)) return *config / "velto";
    // Without an absolute HOME: a relative one as it is, else the password database's entry.
    return homeFolder() / ".config" / "velto";
}

void UserDefaults::setStandardDomain(std::string domain) {
    // Checked before the lock and the assignment, so a refused name leaves the old domain in
    // place. Stores that are already open keep their file.
    checkName(domain);
    std::lock_guard lock(g_domainMutex);
    g_standardDomain = std::move(domain);
}

std::string UserDefaults::standardDomain() {
    std::lock_guard lock(g_domainMutex);
    return g_standardDomain;
}

void UserDefaults::setStandardReplacement(std::shared_ptr<UserDefaults> replacement) {
    // Passing null brings back the store of the standard domain.
    std::lock_guard lock(g_domainMutex);
    g_standardReplacement = std::move(replacement);
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    {
        // The inner block drops the lock before `standardDomain` takes the same mutex; holding it
        // on would deadlock.
        std::lock_guard lock(g_domainMutex);
        if (g_standardReplacement) return g_standardReplacement;
    }
    return openNamed(standardDomain());
}

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
    return openNamed(name);
}

std::shared_ptr<UserDefaults> UserDefaults::openNamed(const std::string& name) {
    checkName(name);
    // The suite "work" becomes work.sqlite3 in the defaults folder.
    return open(directory() / (name + ".sqlite3"));
}

std::shared_ptr<UserDefaults> UserDefaults::open(const fs::path& file) {
    // `shared` requires an absolute path, and `directory` may give a relative one when HOME is
    // relative.
    return std::make_shared<UserDefaults>(
        Passkey{}, DefaultsDatabase::shared(fs::absolute(file).lexically_normal()));
}

std::shared_ptr<UserDefaults> UserDefaults::inMemory() {
    return std::make_shared<UserDefaults>(Passkey{}, DefaultsDatabase::memory());
}

std::optional<fs::path> UserDefaults::recoveredFrom() const {
    return database_->recoveredFrom();
}

std::optional<rt::PreferenceValue> UserDefaults::object(std::string_view key) const {
    return database_->get(key);
}

void UserDefaults::set(std::string_view key, const rt::PreferenceValue& value) {
    database_->put(key, value);
}

void UserDefaults::remove(std::string_view key) {
    database_->erase(key);
}

std::vector<std::string> UserDefaults::keys() const {
    return database_->keys();
}

void UserDefaults::transaction(const std::function<void(rt::PreferenceStore&)>& body) {
    // The body receives this same store, so its writes join the open transaction; if it throws,
    // they are rolled back and the exception goes on to the caller.
    database_->transaction([&] { body(*this); });
}

rt::Subscription UserDefaults::observe(std::string key, Observer observer) {
    return database_->observe(std::move(key), std::move(observer));
}

}  // namespace velto::platform

/*
 * Maps the keychain interface onto libsecret's synchronous calls. Each operation checks the key,
 * builds an attribute table from it, makes one blocking call and turns a GError into a
 * KeychainCallError through fail(). Absence is not an error: read() returns nothing and remove()
 * returns false. libsecret objects are reference-counted by hand here, so each must be released
 * before any path that throws.
 */
#include "platform/keychain/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <memory>

#include "runtime/Issue.h"
#include "runtime/MainExecutor.h"

namespace velto::platform {

namespace {

// Lookups match the schema name as well as the attributes, so changing either would leave items
// already stored unfound. The null entry ends the attribute list. The static storage keeps the
// returned pointer valid for the whole process.
const SecretSchema* schema() {
    static const SecretSchema value = {"app.velto.GenericPassword",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

struct HashTableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// The table borrows the key's strings: it must not outlive `key`.
Attributes attributes(const KeychainItemKey& key) {
    // Created without destroy functions, so releasing the table frees neither keys nor values. The
    // const_casts below only satisfy the untyped C interface.
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(key.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(key.account.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("accessGroup"),
                        const_cast<char*>(key.accessGroup ? key.accessGroup->c_str() : ""));
    return table;
}

// Takes ownership of the error and always throws. A null error is allowed and is reported as
// notAvailable, as is any error not matched below.
[[noreturn]] void fail(GError* error) {
    std::int32_t status = static_cast<std::int32_t>(KeychainStatus::notAvailable);
    // Copied now because the message is freed with the error.
    std::string detail = error && error->message ? error->message : "";
    if (error) {
        // GLib error codes are unique only within their domain, so both are compared.
        if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
            status = static_cast<std::int32_t>(KeychainStatus::authFailed);
        else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
            status = static_cast<std::int32_t>(KeychainStatus::interactionNotAllowed);
        else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_PROTOCOL)
            status = static_cast<std::int32_t>(KeychainStatus::decode);
        g_error_free(error);
    }
    throw KeychainCallError(status, std::move(detail));
}

void checkKey(const KeychainItemKey& key) {
    // The service may take long to answer: a hung daemon holds each call for the bus's time-out.
    if (rt::MainExecutor::onSharedMainThread())
        rt::reportIssue("A blocking keychain call was made on the main executor.");
    // Rejected with param (-50) before anything is sent to the service.
    if (key.service.empty() || key.account.empty())
        throw KeychainCallError(static_cast<std::int32_t>(KeychainStatus::param),
                                "an item needs a service and an account");
}

}  // namespace

std::optional<std::string> SecretServiceKeychain::read(const KeychainItemKey& key) {
    checkKey(key);
    auto attrs = attributes(key);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &error);
    // Must come before the null test: a null value means "no such item" only when no error was
    // set.
    if (error) fail(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Built with an explicit length so that zero bytes inside the data survive, and before the
    // unref, since the bytes belong to the value.
    std::string data(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return data;
}

void SecretServiceKeychain::write(const KeychainItemKey& key, const std::string& data,
                                  KeychainAccessibility) {
    checkKey(key);
    auto attrs = attributes(key);
    // The human-readable name shown by keyring tools: service "sync" and account "main" give "sync
    // (main)". Lookups do not use it.
    std::string label = key.service + " (" + key.account + ")";
    SecretValue* value =
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    GError* error = nullptr;
    // The service replaces an item with the same attributes in place, in one call.
    gboolean stored = secret_password_storev_binary_sync(
        schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
    // Released before the check below, because fail() throws and would leak the value.
    secret_value_unref(value);
    // A store that returns false without setting an error also counts as a failure.
    if (error || !stored) fail(error);
}

bool SecretServiceKeychain::remove(const KeychainItemKey& key) {
    checkKey(key);
    auto attrs = attributes(key);
    GError* error = nullptr;
    gboolean removed = secret_password_clearv_sync(schema(), attrs.get(), nullptr, &error);
    if (error) fail(error);
    // FALSE without an error means that nothing matched the attributes.
    return removed;
}

}  // namespace velto::platform

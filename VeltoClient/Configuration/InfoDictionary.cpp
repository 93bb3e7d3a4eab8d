/*
 * Holds one JSON object for the whole process behind a mutex: install swaps it whole, and value
 * returns a copy, so no caller reads the shared object after the lock is released.
 */
#include "VeltoClient/Configuration/InfoDictionary.h"

#include <mutex>

namespace velto::client {

namespace {
std::mutex& mutex() {
    static std::mutex m;
    return m;
}
rt::Json& dictionary() {
    static rt::Json d = rt::Json::object();
    return d;
}
}  // namespace

rt::Json InfoDictionary::value(std::string_view key) {
    std::lock_guard lock(mutex());
    auto it = dictionary().find(std::string(key));
    return it == dictionary().end() ? rt::Json() : *it;
}

void InfoDictionary::install(rt::Json d) {
    std::lock_guard lock(mutex());
    dictionary() = d.is_object() ? std::move(d) : rt::Json::object();
}

}  // namespace velto::client

#include "Velto/System/UserDefaultsClient.h"

#include "platform/defaults/UserDefaults.h"
#include "runtime/Dependencies.h"

namespace velto {

UserDefaultsClient UserDefaultsClient::liveValue() {
    return {[](const std::string& key) { platform::UserDefaults::standard()->remove(key); }};
}

UserDefaultsClient UserDefaultsClient::testValue() {
    return {rt::unimplemented<void(const std::string&)>("UserDefaultsClient.removeObject")};
}

}  // namespace velto

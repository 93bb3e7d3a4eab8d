#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <variant>

namespace velto::rt {

inline std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// A readable text of a value for test failures: its stream output when it has one, the case
// name of a variant, else its type name.
template <class T>
std::string debugDescription(const T& value) {
    if constexpr (Streamable<T>) {
        std::ostringstream os;
        os << value;
        return os.str();
    } else if constexpr (IsVariant<T>::value) {
        return std::visit([](const auto& alt) { return debugDescription(alt); }, value);
    } else {
        return demangle(typeid(T).name());
    }
}

}  // namespace velto::rt

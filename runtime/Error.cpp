/*
 * Turns exceptions into text: what() adapts description() to the standard interface, and the
 * describe() overloads unwrap an exception_ptr by rethrowing it.
 */
#include "runtime/Error.h"

namespace velto::rt {

const char* Error::what() const noexcept {
    try {
        // Kept in a member so that the returned pointer stays valid after the call.
        what_ = description();
    } catch (...) {
        what_ = "error";
    }
    return what_.c_str();
}

std::string describe(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->description();
    return e.what();
}

std::string describe(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return describe(ex);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace velto::rt

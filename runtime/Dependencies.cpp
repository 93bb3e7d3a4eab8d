/*
 * Builds sets of dependency values and finds the current one: the set withValues installed for the
 * running code, else one shared by the whole process.
 */
#include "runtime/Dependencies.h"

#include <cstdlib>
#include <iostream>

namespace velto::rt {

DependencyValues::DependencyValues(DependencyContext context)
    : table_(std::make_shared<const Table>(Table{context, {}, std::make_shared<Cache>()})) {}

DependencyContext DependencyValues::defaultContext() {
    // Read once, so later changes to the variable have no effect; only exactly "1" selects test.
    static const DependencyContext ctx = [] {
        const char* t = std::getenv("VELTO_TESTING");
        return (t && std::string(t) == "1") ? DependencyContext::test : DependencyContext::live;
    }();
    return ctx;
}

DependencyValues DependencyValues::current() {
    auto& locals = detail::currentLocals();
    // withValues stores its table as a pointer to void, so the cast restores the type.
    if (locals.dependencies)
        return DependencyValues(std::static_pointer_cast<const Table>(locals.dependencies));
    static DependencyValues process(defaultContext());
    return process;
}

void previewLog(const std::string& message) {
    std::cout << "[Preview] " << message << std::endl;
}

}  // namespace velto::rt

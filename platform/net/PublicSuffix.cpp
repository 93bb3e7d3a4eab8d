#include "platform/net/PublicSuffix.h"

#include <libpsl.h>

#include <cctype>

#include "runtime/Text.h"

namespace velto::platform {

namespace {

const psl_ctx_t* list() {
    // Made once and kept for the process: cookies are judged on any thread.
    static const psl_ctx_t* ctx = [] {
        const psl_ctx_t* c = psl_latest(nullptr);
        return c ? c : psl_builtin();
    }();
    return ctx;
}

std::string normalized(std::string_view domain) {
    while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    return rt::text::asciiLowercased(domain);
}

}  // namespace

bool PublicSuffix::isPublicSuffix(std::string_view domain) {
    auto d = normalized(domain);
    if (d.empty()) return true;
    // Without a list nothing can be told apart: every domain is taken as a suffix.
    if (!list()) return true;
    return psl_is_public_suffix2(list(), d.c_str(), PSL_TYPE_ANY) != 0;
}

std::string PublicSuffix::registrableDomain(std::string_view domain) {
    auto d = normalized(domain);
    if (!list() || d.empty()) return d;
    const char* r = psl_registrable_domain(list(), d.c_str());
    return r ? std::string(r) : d;
}

}  // namespace velto::platform

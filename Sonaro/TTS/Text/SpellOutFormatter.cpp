/*
 * Turns whole numbers into English words through one ICU rule-based formatter, built on first use
 * and never deleted, so it can still be used while other statics are destroyed. SpellOutFormatter
 * holds no state of its own: its calls meet in shared() and take turns on the mutex there. If ICU
 * cannot build the rules, each call returns nothing.
 */
#include "Sonaro/TTS/Text/SpellOutFormatter.h"

#include <unicode/rbnf.h>

#include <memory>
#include <mutex>

#include "Sonaro/TTS/Text/TtsUnicode.h"

namespace sonaro {

namespace {

struct Formatter {
    std::unique_ptr<icu::RuleBasedNumberFormat> rbnf;
    std::mutex mutex;  // formatting keeps internal scratch state
};

Formatter& shared() {
    static Formatter* f = [] {
        auto* made = new Formatter;
        UErrorCode status = U_ZERO_ERROR;
        made->rbnf = std::make_unique<icu::RuleBasedNumberFormat>(
            icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status))
            made->rbnf.reset();
        else {
            made->rbnf->setMaximumFractionDigits(0);
            made->rbnf->setRoundingMode(icu::NumberFormat::kRoundDown);
        }
        return made;
    }();
    return *f;
}

}  // namespace

std::optional<std::string> SpellOutFormatter::string(std::int64_t value) const {
    auto& f = shared();
    if (!f.rbnf) return std::nullopt;
    icu::UnicodeString out;
    {
        std::lock_guard lock(f.mutex);
        f.rbnf->format(static_cast<int64_t>(value), out);
    }
    if (out.isEmpty()) return std::nullopt;
    return tts::u8(out);
}

const SpellOutFormatter& spellOutFormatter() {
    static const SpellOutFormatter formatter;
    // Builds the ICU rules now, so that the first number does not pay for it.
    shared();
    return formatter;
}

}  // namespace sonaro

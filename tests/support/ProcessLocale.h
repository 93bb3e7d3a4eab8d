#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::testing {

// The person's locales the locale tests run in (scripts/test generates them): decimal commas
// (de_DE, fr_FR, ru_RU), the dotted and dotless i (tr_TR), other scripts and digits (ja_JP, ar_EG).
inline std::vector<std::string> personLocales() {
    return {"de_DE.UTF-8", "fr_FR.UTF-8", "tr_TR.UTF-8", "ru_RU.UTF-8", "ja_JP.UTF-8",
            "ar_EG.UTF-8"};
}

// For INSTANTIATE_TEST_SUITE_P: "de_DE_UTF_8".
inline std::string localeTestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Sets the process's locale as Qt's application object does (setlocale(LC_ALL, name); Qt leaves
// the C++ global locale classic, and so does Velto) and restores it at the end of the scope.
class ScopedProcessLocale {
public:
    explicit ScopedProcessLocale(const std::string& name) {
        if (const char* old = std::setlocale(LC_ALL, nullptr)) old_ = old;
        set_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
    }
    ~ScopedProcessLocale() { std::setlocale(LC_ALL, old_.c_str()); }
    ScopedProcessLocale(const ScopedProcessLocale&) = delete;
    ScopedProcessLocale& operator=(const ScopedProcessLocale&) = delete;

    bool isSet() const { return set_; }

private:
    bool set_ = false;
    std::string old_ = "C";
};

// Whether the system could have the locale: its definition is installed (Debian's `locales`).
inline bool localeCanExist(const std::string& name) {
    const auto language = name.substr(0, name.find('.'));
    return std::filesystem::exists("/usr/share/i18n/locales/" + language);
}

}  // namespace velto::testing

// Sets the locale for the rest of the test; fails where the locale could be generated but was
// not (scripts/test generates it), skips only where it cannot exist here.
#define VELTO_USE_PROCESS_LOCALE(var, name)                                                     \
    ::velto::testing::ScopedProcessLocale var(name);                                            \
    if (!var.isSet()) {                                                                         \
        if (!::velto::testing::localeCanExist(name))                                            \
            GTEST_SKIP() << "the locale " << (name) << " has no definition on this system";     \
        FAIL() << "the locale " << (name) << " is not generated: scripts/test generates it "   \
               << "(or: localedef -i " << std::string(name).substr(0, std::string(name).find('.')) \
               << " -f UTF-8 " << (name) << ")";                                                \
    }

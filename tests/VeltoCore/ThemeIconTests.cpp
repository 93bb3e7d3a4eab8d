#include <gtest/gtest.h>

#include <set>

#include "VeltoCore/DesignSystem/VeltoTheme.h"

using namespace velto::core;

namespace {

TEST(ThemeIconTests, TheCatalogueHoldsEveryNameOnceInItsOrder) {
    auto all = allCases<NucleoIcon>();
    ASSERT_EQ(all.size(), 74u);
    std::set<std::string_view> names;
    for (auto icon : all) names.insert(rawValue(icon));
    EXPECT_EQ(names.size(), 74u);
    EXPECT_EQ(rawValue(all.front()), "alertWarning");
    EXPECT_EQ(rawValue(all.back()), "xmark");
    EXPECT_EQ(rawValue(all[40]), "folder");  // the last of the first 41 shapes
    EXPECT_EQ(sizeof(NucleoIcon), 1u);
}

TEST(ThemeIconTests, ThemeTokensHoldTheIconsTheyAreNamedAfter) {
    namespace I = VeltoTheme::Icons;
    const std::pair<NucleoIcon, std::string_view> tokens[] = {
        {I::gear, "gear"},
        {I::microphoneSlash, "microphoneSlash"},
        {I::clockRotateAnticlockwise, "clockRotateAnticlockwise"},
        {I::searchContent, "searchContent"},
        {I::cloudRefresh, "cloudRefresh"},
        {I::chevronUp, "chevronUp"},
    };
    for (const auto& [icon, name] : tokens) EXPECT_EQ(rawValue(icon), name);
}

}  // namespace

/*
 * Pins the icon enumeration's size, order and text names, and checks that a sample of theme
 * constants refer to the icon of the same name.
 */
#include <gtest/gtest.h>

#include <set>

#include "VeltoCore/DesignSystem/VeltoTheme.h"

using namespace velto::core;

namespace {

TEST(ThemeIconTests, TheCatalogueHoldsEveryNameOnceInItsOrder) {
    auto all = velto::rt::allCases<NucleoIcon>();
    ASSERT_EQ(all.size(), 74u);
    // A set drops duplicates, so 74 names from 74 cases means that no two icons share a text.
    std::set<std::string_view> names;
    for (auto icon : all) names.insert(velto::rt::rawValue(icon));
    EXPECT_EQ(names.size(), 74u);
    EXPECT_EQ(velto::rt::rawValue(all.front()), "alertWarning");
    EXPECT_EQ(velto::rt::rawValue(all.back()), "xmark");
    // Index 40 is the 41st case, so an icon inserted before it breaks this check.
    EXPECT_EQ(velto::rt::rawValue(all[40]), "folder");  // the last of the first 41 shapes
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
    for (const auto& [icon, name] : tokens) EXPECT_EQ(velto::rt::rawValue(icon), name);
}

}  // namespace

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Velto/Features/History/HistoryFeature.h"

using namespace velto;
using Item = HistoryFeature::Item;
using List = PagedList<Item>;

namespace {

Item entry(const std::string& text) {
    Item e;
    e.id = rt::Uuid::random();
    e.text = text;
    return e;
}

std::vector<Item> entries(const std::string& prefix, int n) {
    std::vector<Item> out;
    for (int i = 0; i < n; ++i) out.push_back(entry(prefix + std::to_string(i)));
    return out;
}

// Three pages: a0...a3, b0...b2, c0...c4.
List threePages() {
    List list(entries("a", 4));
    list.append(entries("b", 3));
    list.append(entries("c", 5));
    return list;
}

std::vector<std::string> texts(const List& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.text);
    return out;
}

}  // namespace

// Reads by position and in order cross the pages' bounds alike; an empty page adds nothing.
TEST(PagedList, ReadsAcrossPages) {
    auto list = threePages();
    list.append({});
    const std::vector<std::string> want{"a0", "a1", "a2", "a3", "b0", "b1", "b2",
                                        "c0", "c1", "c2", "c3", "c4"};
    EXPECT_EQ(texts(list), want);
    ASSERT_EQ(list.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(list[i].text, want[i]) << i;
    EXPECT_EQ(list.front().text, "a0");
    EXPECT_EQ(list.back().text, "c4");
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(List().begin(), List().end());
}

// Each write changes the list it is made on and never a copy made before it, whether the copy
// shares the pages or the list owns them alone.
TEST(PagedList, WritesNeverReachACopy) {
    struct Case {
        const char* name;
        std::function<void(List&)> write;
        std::vector<std::string> after;
    };
    const std::vector<std::string> all{"a0", "a1", "a2", "a3", "b0", "b1", "b2",
                                       "c0", "c1", "c2", "c3", "c4"};
    auto with = [&](std::vector<std::string> v, std::size_t i, std::string s) {
        v[i] = std::move(s);
        return v;
    };
    const std::vector<Case> cases{
        {"append", [](List& l) { l.append({entry("d0")}); },
         [&] { auto v = all; v.push_back("d0"); return v; }()},
        {"push_back", [](List& l) { l.push_back(entry("d0")); },
         [&] { auto v = all; v.push_back("d0"); return v; }()},
        {"set", [](List& l) { l.set(5, entry("x")); }, with(all, 5, "x")},
        {"edit", [](List& l) { l.edit(0).text = "x"; }, with(all, 0, "x")},
        {"eraseIf", [](List& l) { l.eraseIf([](const Item& i) { return i.text[0] == 'b'; }); },
         {"a0", "a1", "a2", "a3", "c0", "c1", "c2", "c3", "c4"}},
        {"clear", [](List& l) { l.clear(); }, {}},
        {"assign", [](List& l) { l = entries("z", 1); }, {"z0"}},
    };
    for (const auto& c : cases) {
        auto list = threePages();
        const auto copy = list;
        c.write(list);
        EXPECT_EQ(texts(list), c.after) << c.name;
        EXPECT_EQ(texts(copy), all) << c.name;
        // Written again once the copy has gone, when the list owns its pages alone.
        auto alone = threePages();
        c.write(alone);
        EXPECT_EQ(texts(alone), c.after) << c.name << " alone";
    }
}

// A copy shares the entries themselves: a page appended, or an entry written, leaves every other
// page of the copy in place, so copying and growing cost the page rather than the list.
TEST(PagedList, CopiesShareEveryPageAWriteDoesNotTouch) {
    auto list = threePages();
    const auto copy = list;
    EXPECT_EQ(&copy[0], &list[0]);
    list.append(entries("d", 2));
    for (std::size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(&copy[i], &list[i]) << i;

    const auto before = list;
    list.set(5, entry("x"));  // in the second page
    EXPECT_NE(&before[5], &list[5]);
    EXPECT_NE(&before[4], &list[4]);  // its page is cloned whole
    for (std::size_t i : {0u, 3u, 7u, 11u, 13u}) EXPECT_EQ(&before[i], &list[i]) << i;

    const auto beforeErase = list;
    EXPECT_EQ(list.eraseIf([](const Item& i) { return i.text == "c2"; }), 1u);
    EXPECT_EQ(&beforeErase[0], &list[0]);
    EXPECT_EQ(&beforeErase[12], &list[11]);  // the page after the removal, unchanged
    EXPECT_EQ(list.eraseIf([](const Item&) { return false; }), 0u);
    EXPECT_EQ(list.eraseIf([](const Item&) { return true; }), 13u);
    EXPECT_TRUE(list.empty());
}

// Equality is by the entries in order, however they are paged, and holds at once for copies.
TEST(PagedList, EqualityIsByEntriesNotPages) {
    const auto items = entries("e", 6);
    auto paged = [&](std::vector<std::size_t> sizes) {
        List l;
        std::size_t at = 0;
        for (auto n : sizes) {
            l.append({items.begin() + at, items.begin() + at + n});
            at += n;
        }
        return l;
    };
    auto changed = items;
    changed[4].text = "other";
    const List one(items);
    struct Case {
        const char* name;
        List other;
        bool equal;
    };
    const std::vector<Case> cases{
        {"a copy", one, true},
        {"two pages", paged({2, 4}), true},
        {"three pages", paged({1, 3, 2}), true},
        {"an entry differs", List(changed), false},
        {"one entry fewer", paged({2, 3}), false},
        {"empty", List(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(one == c.other, c.equal) << c.name;
        EXPECT_EQ(c.other == one, c.equal) << c.name;
    }
    // A list that shares its first pages with another and then differs.
    auto grown = paged({2, 4});
    auto other = grown;
    grown.append(entries("f", 1));
    other.append(entries("f", 1));
    EXPECT_FALSE(grown == other);  // the appended entries have ids of their own
    other.set(6, grown[6]);
    EXPECT_TRUE(grown == other);
    EXPECT_TRUE(List() == List());
    EXPECT_TRUE(one == items);
    EXPECT_FALSE(one == changed);
}

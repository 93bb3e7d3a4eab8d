#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/SharedVector.h"

using velto::rt::SharedVector;
using List = SharedVector<std::string>;

namespace {

std::vector<std::string> values(const List& list) { return {list.begin(), list.end()}; }

}  // namespace

// Each write changes the list it is made on and never a copy made before it, whether the copy
// shares the values or the list holds them alone; a copy shares them until then.
TEST(SharedVector, WritesNeverReachACopy) {
    struct Case {
        const char* name;
        std::function<void(List&)> write;
        std::vector<std::string> after;
    };
    const std::vector<std::string> all{"a", "b", "c"};
    const std::vector<Case> cases{
        {"index", [](List& l) { l[1] = "x"; }, {"a", "x", "c"}},
        {"edit", [](List& l) { l.edit().push_back("d"); }, {"a", "b", "c", "d"}},
        {"edit emptied", [](List& l) { l.edit().clear(); }, {}},
        {"clear", [](List& l) { l.clear(); }, {}},
        {"assign", [](List& l) { l = {"z"}; }, {"z"}},
    };
    for (const auto& c : cases) {
        List list(all);
        const List copy = list;
        EXPECT_EQ(&copy[0], &std::as_const(list)[0]) << c.name << ": the copy took values of its own";
        c.write(list);
        EXPECT_EQ(values(list), c.after) << c.name;
        EXPECT_EQ(list.size(), c.after.size()) << c.name;
        EXPECT_EQ(list.empty(), c.after.empty()) << c.name;
        EXPECT_EQ(values(copy), all) << c.name;
        List alone(all);
        c.write(alone);
        EXPECT_EQ(values(alone), c.after) << c.name << " alone";
    }
    List empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.begin(), empty.end());
    empty.edit().push_back("first");
    EXPECT_EQ(values(empty), std::vector<std::string>{"first"});
}

// Equality is by the values in order, whether or not the lists share them.
TEST(SharedVector, EqualityIsByValues) {
    const List abc{"a", "b", "c"};
    List edited = abc;
    edited[2] = "c";  // its own values now, equal ones
    struct Case {
        const char* name;
        List other;
        bool equal;
    };
    const std::vector<Case> cases{
        {"a copy", abc, true},
        {"equal values of its own", edited, true},
        {"made apart", List{"a", "b", "c"}, true},
        {"another value", List{"a", "x", "c"}, false},
        {"shorter", List{"a", "b"}, false},
        {"empty", List{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(abc == c.other, c.equal) << c.name;
        EXPECT_EQ(c.other == abc, c.equal) << c.name;
    }
    EXPECT_TRUE(abc == (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(abc == (std::vector<std::string>{"a", "b"}));
    List emptied{"a"};
    emptied.edit().clear();
    EXPECT_TRUE(emptied == List{});
}

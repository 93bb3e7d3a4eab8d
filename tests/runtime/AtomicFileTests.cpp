// Whole-or-nothing writes on real files in a folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/AtomicFile.h"
#include "tests/support/TempDir.h"

namespace velto::rt {
namespace {

namespace fs = std::filesystem;
using velto::testing::TempDir;

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every entry below the folder, links by their own names and not followed.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out.insert(e.path().lexically_relative(folder).string());
    return out;
}

unsigned modeOf(const fs::path& file) {
    struct stat s {};
    return ::stat(file.c_str(), &s) == 0 ? s.st_mode & 07777 : 0;
}

TEST(AtomicFile, ANameAsLongAsANameMayBeIsWrittenAndReplaced) {
    TempDir dir;
    const std::string name(255, 'n');
    EXPECT_FALSE(writeFileAtomically(dir / name, "first"));
    EXPECT_EQ(contents(dir / name), "first");
    EXPECT_FALSE(writeFileAtomically(dir / name, "second"));
    EXPECT_EQ(contents(dir / name), "second");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{name});
}

// The path saved to is a link (to a file of mode 0640 where the target exists): the link stays
// as it was, the file at the end of it takes the bytes and keeps its mode, nothing else is left.
TEST(AtomicFile, SavingThroughASymbolicLinkWritesTheFileItLeadsTo) {
    struct Link {
        const char* name;
        const char* target;
    };
    struct Case {
        const char* what;
        std::vector<Link> links;  // made in order; the first is the one saved to
        std::optional<std::string> file;  // the file at the end, when it exists beforehand
        const char* end;                  // the file that takes the bytes
        unsigned mode;                    // its mode after
    };
    const Case cases[] = {
        {"a link to a file", {{"saved", "real"}}, "real", "real", 0640},
        {"a link into a folder", {{"saved", "sub/real"}}, "sub/real", "sub/real", 0640},
        {"a chain of links", {{"saved", "middle"}, {"middle", "sub/../real"}}, "real", "real",
         0640},
        {"a link to nothing yet", {{"saved", "made"}}, std::nullopt, "made", 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directory(dir / "sub");
        if (c.file) {
            dir.write(*c.file, "old");
            fs::permissions(dir / *c.file, fs::perms(0640));
        }
        for (const auto& link : c.links) fs::create_symlink(link.target, dir / link.name);
        const auto before = entries(dir.path());

        ASSERT_FALSE(writeFileAtomically(dir / c.links.front().name, "new"));

        for (const auto& link : c.links) {
            EXPECT_TRUE(fs::is_symlink(dir / link.name)) << link.name;
            EXPECT_EQ(fs::read_symlink(dir / link.name), link.target) << link.name;
        }
        EXPECT_EQ(contents(dir / c.end), "new");
        EXPECT_EQ(modeOf(dir / c.end), c.mode);
        auto expected = before;
        expected.insert(c.end);
        EXPECT_EQ(entries(dir.path()), expected);
    }
}

// A link that leads back to itself: the error a plain open gives, and the link left alone.
TEST(AtomicFile, ALinkLoopIsRefused) {
    TempDir dir;
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    EXPECT_EQ(writeFileAtomically(dir / "a", "new"), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(fs::read_symlink(dir / "a"), "b");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velto::rt

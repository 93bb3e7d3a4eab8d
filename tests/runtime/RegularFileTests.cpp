// Reading files from outside the application: only regular files of a bounded size, never
// waiting on the open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "runtime/RegularFile.h"
#include "tests/support/HeldReads.h"
#include "tests/support/TempDir.h"

namespace velto::rt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::testing::HeldThreadGuard;
using velto::testing::TempDir;

// What the read gives: the text, or the error it threw.
std::string outcome(const fs::path& file, std::uintmax_t maxBytes) {
    try {
        return "text " + readRegularFile(file, maxBytes);
    } catch (const fs::filesystem_error& e) {
        return "error " + e.code().message();
    }
}

// The look never opens what it finds, and the read checks the kind on what it opened: a FIFO
// with no writer is refused at once (a waiting open would hold the caller for good), a device
// (/dev/zero never ends) and a folder are refused unread, a file over the bound by its size.
TEST(RegularFile, OnlyARegularFileWithinTheBoundIsReadAndNothingWaits) {
    HeldThreadGuard guard("reading a file of another kind", 20s);
    TempDir folder("velto-regular-file-");
    const auto file = folder / "file";
    const std::string invalid =
        "error " + std::make_error_code(std::errc::invalid_argument).message();
    const std::string tooLarge =
        "error " + std::make_error_code(std::errc::file_too_large).message();
    const struct {
        const char* what;
        std::function<void()> place;
        FileLook::Type look;
        std::string read;  // of at most 5 bytes
    } cases[] = {
        {"nothing", [] {}, FileLook::Type::missing,
         "error " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
        {"a file at the bound", [&] { std::ofstream(file) << "12345"; }, FileLook::Type::regular,
         "text 12345"},
        {"an empty file", [&] { std::ofstream{file}; }, FileLook::Type::regular, "text "},
        {"a file over the bound", [&] { std::ofstream(file) << "123456"; }, FileLook::Type::regular,
         tooLarge},
        {"a link to a file",
         [&] {
             std::ofstream(folder / "target") << "abc";
             fs::create_symlink(folder / "target", file);
         },
         FileLook::Type::regular, "text abc"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, FileLook::Type::other,
         invalid},
        {"a folder", [&] { fs::create_directory(file); }, FileLook::Type::other, invalid},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
         FileLook::Type::other, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        guard.beat();
        c.place();
        EXPECT_EQ(lookAtFile(file).type, c.look);
        EXPECT_EQ(outcome(file, 5), c.read);
        fs::remove_all(file);
        fs::remove(folder / "target");
    }
    std::ofstream(file) << "123";
    EXPECT_EQ(lookAtFile(file).size, 3u);
}

// A range is read from its offset whatever was read before, and comes short only at the end.
TEST(RegularFile, AnOpenFileIsReadByRangeUpToItsEnd) {
    TempDir folder("velto-regular-file-");
    std::ofstream(folder / "file") << "0123456789";
    const OpenRegularFile file(folder / "file");
    EXPECT_EQ(file.size(), 10u);
    const struct {
        std::size_t count;
        std::uintmax_t offset;
        std::string read;
    } cases[] = {{4, 3, "3456"}, {4, 0, "0123"}, {4, 8, "89"}, {4, 10, ""}, {4, 99, ""}};
    for (const auto& c : cases) {
        std::string into(c.count, '-');
        into.resize(file.readAt(into.data(), c.count, c.offset));
        EXPECT_EQ(into, c.read) << c.count << " at " << c.offset;
    }
}

}  // namespace
}  // namespace velto::rt

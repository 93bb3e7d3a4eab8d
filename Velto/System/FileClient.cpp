/*
 * Saves data and text to a place chosen in a save panel, and reads, deletes and looks up files by
 * path. The panel is a function passed in or, for the live client, the one installed by
 * setSavePanel(). A cancelled panel yields no path and writes nothing, whereas a failed write,
 * read or deletion throws an error with the file's name.
 */
#include "Velto/System/FileClient.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "runtime/MainActor.h"
#include "runtime/AtomicFile.h"
#include "runtime/Error.h"
#include "runtime/Text.h"

namespace velto {
namespace {

std::mutex panelMutex;
// Does not lock by itself: callers hold panelMutex while they use the reference. The panel is
// empty until one is installed.
FileClient::SavePanel& installedPanel() {
    static FileClient::SavePanel panel;
    return panel;
}

// Names the file without its folder: a missing "/tmp/a.txt" is reported as "a.txt".
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw rt::GenericError(what + " \"" + path.filename().string() + "\": " + std::strerror(error));
}

// Whole or not at all, so a failed save never costs the file it was to replace.
void save(const std::filesystem::path& path, const std::string& bytes) {
    if (auto ec = rt::writeFileAtomically(path, bytes)) fail("Could not write", path, ec.value());
}

void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

void FileClient::setSavePanel(SavePanel panel) {
    std::lock_guard lock(panelMutex);
    installedPanel() = std::move(panel);
}

FileClient FileClient::withPanel(SavePanel panel) {
    FileClient c;
    c.saveFile = [panel](const std::string& data, const std::string& name,
                         const ContentTypes& types) -> std::optional<Path> {
        // Just the panel runs on the main thread; the file is written afterwards on the caller's.
        // Having no panel counts as a cancelled one.
        auto path = rt::onMainActor([&] { return panel ? panel(name, types) : std::nullopt; });
        if (!path) return std::nullopt;
        save(*path, data);
        return path;
    };
    c.saveText = [panel](const std::string& text, const std::string& name,
                         const ContentTypes& types) -> std::optional<Path> {
        auto path = rt::onMainActor([&] { return panel ? panel(name, types) : std::nullopt; });
        if (!path) return std::nullopt;
        save(*path, text);
        return path;
    };
    c.readFile = [](const Path& path) {
        std::ifstream in(path, std::ios::binary);
        // A directory may open as a stream without an error, so it is tested separately, and
        // EISDIR serves when errno is 0.
        if (!in || std::filesystem::is_directory(path))
            fail("Could not read", path, errno ? errno : EISDIR);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    };
    c.deleteFile = [](const Path& path) {
        std::error_code ec;
        // Deletes a directory with all its contents. A count of 0 without an error means nothing
        // was there, which is reported as ENOENT.
        if (std::filesystem::remove_all(path, ec) == 0 || ec)
            fail("Could not delete", path, ec ? ec.value() : ENOENT);
    };
    c.fileExists = [](const Path& path) {
        std::error_code ec;
        // With the error code passed in, a path that cannot be examined gives false and does not
        // throw.
        return std::filesystem::exists(path, ec);
    };
    return c;
}

FileClient FileClient::liveValue() {
    return withPanel([](const std::string& name, const ContentTypes& types) -> std::optional<Path> {
        SavePanel panel;
        {
            std::lock_guard lock(panelMutex);
            // Looked up at each save, so a panel installed after the client was made is used too.
            // It is copied out so that the lock is not held while the user chooses.
            panel = installedPanel();
        }
        return panel ? panel(name, types) : std::nullopt;
    });
}

FileClient FileClient::previewValue() {
    FileClient c;
    c.saveFile = [](const std::string& data, const std::string& name,
                    const ContentTypes&) -> std::optional<Path> {
        printLine("📁 [Preview] Save file: " + name + " (" + std::to_string(data.size()) +
                  " bytes)");
        // Nothing is written; the path is where such a file would be.
        return Path("/tmp") / name;
    };
    c.saveText = [](const std::string& text, const std::string& name,
                    const ContentTypes&) -> std::optional<Path> {
        // Counts characters where saveFile counts bytes: "é" is 1 here and 2 or more there.
        printLine("📁 [Preview] Save text: " + name + " (" +
                  std::to_string(rt::text::graphemeCount(text)) + " chars)");
        return Path("/tmp") / name;
    };
    c.readFile = [](const Path& path) {
        printLine("📁 [Preview] Read file: " + path.filename().string());
        return std::string();
    };
    c.deleteFile = [](const Path& path) {
        printLine("📁 [Preview] Delete file: " + path.filename().string());
    };
    c.fileExists = [](const Path&) { return true; };
    return c;
}

}  // namespace velto

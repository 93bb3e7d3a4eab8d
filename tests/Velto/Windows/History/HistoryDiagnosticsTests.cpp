#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <filesystem>
#include <fstream>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Windows/History/HistoryDiagnostics.h"
#include "tests/Velto/Windows/History/HistoryWindowHarness.h"
#include "tests/support/TempDir.h"

using namespace velto;
using namespace velto::history_view;
using Feature = HistoryFeature;
using velto::testing::diagnosticsReport;

namespace {

Item withDiagnostics(std::optional<std::string> diagnostics) {
    auto i = velto::testing::entry("dictated words");
    i.diagnosticsData = std::move(diagnostics);
    return i;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct DiagnosticsWindow : velto::testing::HistoryWindowHarness {
    QDialog* openSheet(const Item& item) {
        return chooseFromMenu(item, "View Diagnostics") ? view->diagnosticsSheet() : nullptr;
    }
    static void chooseExport(QDialog* sheet, const QString& title) {
        auto* menu = sheet->findChild<QMenu*>("diagnosticsExportMenu");
        ASSERT_TRUE(menu);
        for (auto* action : menu->actions())
            if (action->text() == title) return action->trigger();
        FAIL() << title.toStdString();
    }
    static QString value(QDialog* sheet, const std::string& label) {
        auto* l = sheet->findChild<QLabel*>(QString::fromStdString("diagnostics:" + label));
        return l ? l->text() : QStringLiteral("<none>");
    }
};

}  // namespace

TEST(HistoryDiagnostics, SheetModelFollowsTheReport) {
    const auto labels = [](const std::vector<DiagnosticsLine>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.label + "=" + l.value + (l.highlight ? "!" : ""));
        return out;
    };
    auto r = diagnosticsReport(0);
    r.useStreaming = false;
    auto m = diagnosticsSheetModel(r);
    EXPECT_EQ(labels(m.session), (std::vector<std::string>{"Provider=cloud", "Model=cloud/stream-1",
                                                           "Sample Rate=16000 Hz", "Language=en",
                                                           "Streaming=No"}));
    EXPECT_EQ(labels(m.performance),
              (std::vector<std::string>{"Audio Buffers=412", "Partial Updates=9", "Final Updates=2"}));
    EXPECT_EQ(m.eventsTitle, "Events (0)");
    EXPECT_TRUE(m.events.empty());
    EXPECT_FALSE(m.moreEvents);
    // Failures and drops appear, highlighted, only when there were any.
    r.counters.audioBufferCopyFailures = 1;
    EXPECT_EQ(labels(diagnosticsSheetModel(r).performance).back(), "Buffer Failures=1!");
    r.counters.bufferedChunksDropped = 1234567;
    EXPECT_EQ(labels(diagnosticsSheetModel(r).performance).back(), "Chunks Dropped=1234567!");

    // The log shows its first 20 events; the rest are one line, under the whole count.
    struct Case {
        std::size_t events, shown;
        std::optional<std::string> more;
    };
    for (const auto& c : {Case{20, 20, std::nullopt}, Case{21, 20, "... and 1 more events"},
                          Case{45, 20, "... and 25 more events"}}) {
        const auto m = diagnosticsSheetModel(diagnosticsReport(c.events));
        EXPECT_EQ(m.eventsTitle, "Events (" + std::to_string(c.events) + ")");
        ASSERT_EQ(m.events.size(), c.shown) << c.events;
        EXPECT_EQ(m.events.front(), (DiagnosticsEventLine{"0.00s", "event0", "opened"}));
        EXPECT_EQ(m.events.back().name, "event19");  // the earliest, in stored order
        EXPECT_EQ(m.moreEvents, c.more);
    }
    const std::pair<std::int64_t, const char*> times[] = {
        {0, "0.00s"}, {1234, "1.23s"}, {61234, "61.23s"}, {5, "0.01s"}, {3600000, "3600.00s"}};
    for (auto [ms, text] : times) EXPECT_EQ(diagnosticsEventTime(ms), text) << ms;
}

// What a dictation stores reaches the row's entry and reads back as the same report.
TEST(HistoryDiagnostics, StoredReportReachesTheEntry) {
    velto::testing::TemporaryHistory history;
    auto& store = history.manager;
    auto request = velto::testing::transcription("with a report", 3, "Cloud");
    request.diagnostics = diagnosticsReport(3);
    const auto with = Item::of(*store->saveTranscription(request));
    request.diagnostics.reset();
    const auto without = Item::of(*store->saveTranscription(request));
    EXPECT_EQ(diagnosticsOf(with), diagnosticsReport(3));
    EXPECT_FALSE(without.diagnosticsData);
    EXPECT_FALSE(diagnosticsOf(without));
    // Data that is not a report reads as none, never a failure.
    for (const char* bad : {"", "{", "[]", "{\"id\":1}"}) EXPECT_FALSE(diagnosticsOf(withDiagnostics(bad))) << bad;
}

TEST_F(DiagnosticsWindow, SheetShowsTheReportAndEitherCloseControlClosesIt) {
    auto r = diagnosticsReport(21);
    r.counters.bufferedChunksDropped = 3;
    const auto item = withDiagnostics(r.encode());
    show({item});
    for (const char* closeWith : {"diagnosticsCloseIcon", "diagnosticsClose"}) {
        auto* sheet = openSheet(item);
        ASSERT_TRUE(sheet) << closeWith;
        EXPECT_EQ(sheet->size(), QSize(500, 450));
        EXPECT_EQ(value(sheet, "Sample Rate"), "16000 Hz");
        EXPECT_EQ(value(sheet, "Streaming"), "Yes");
        EXPECT_EQ(value(sheet, "Chunks Dropped"), "3");
        EXPECT_EQ(sheet->findChild<QLabel*>("diagnostics:Chunks Dropped")->palette().color(QPalette::WindowText),
                  toQColor(Theme::System::orange()));
        EXPECT_EQ(value(sheet, "Buffer Failures"), "<none>");
        EXPECT_EQ(sheet->findChildren<QWidget*>("diagnosticsEvent").size(), 20);
        auto* more = sheet->findChild<QLabel*>("diagnosticsMoreEvents");
        ASSERT_TRUE(more);
        EXPECT_EQ(more->text(), "... and 1 more events");
        EXPECT_FALSE(sheet->findChild<QLabel*>("diagnosticsNone"));
        // Copying leaves the sheet open.
        chooseExport(sheet, "Copy to Clipboard");
        EXPECT_EQ(view->diagnosticsSheet(), sheet);
        sheet->findChild<QAbstractButton*>(closeWith)->click();
        QApplication::processEvents();
        EXPECT_FALSE(view->diagnosticsSheet()) << closeWith;
    }
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0], *StreamingDiagnostics::prettyJSONData(r));
}

// Stored data that does not decode still offers the diagnostics items: the sheet says there
// is no report, and export and copy do nothing.
TEST_F(DiagnosticsWindow, UndecodableDataShowsTheEmptySheetAndExportsNothing) {
    const auto item = withDiagnostics(std::string("{\"provider\":"));
    show({item});
    auto* sheet = openSheet(item);
    ASSERT_TRUE(sheet);
    auto* none = sheet->findChild<QLabel*>("diagnosticsNone");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->text(), "No diagnostics available");
    EXPECT_FALSE(sheet->findChild<QWidget*>("diagnosticsReport"));
    saveTo = "/tmp/never-written.json";
    chooseExport(sheet, "Export to File");
    chooseExport(sheet, "Copy to Clipboard");
    EXPECT_TRUE(chooseFromMenu(item, "Export Diagnostics"));
    EXPECT_TRUE(chooseFromMenu(item, "Copy Diagnostics"));
    EXPECT_TRUE(proposedNames.empty());
    EXPECT_TRUE(copied.empty());
    sheet->close();
    // Without stored data the row offers none of the three.
    const auto plain = withDiagnostics(std::nullopt);
    show({plain});
    for (const char* title : {"View Diagnostics", "Export Diagnostics", "Copy Diagnostics"})
        EXPECT_FALSE(chooseFromMenu(plain, title)) << title;
}

// The export proposes a name without "/" or ":", writes the pretty JSON, and a write that
// fails tells the user why instead of passing in silence.
TEST_F(DiagnosticsWindow, ExportWritesTheReportOrSaysWhyNot) {
    velto::testing::TempDir folder{"velto-history-diagnostics-"};
    const auto r = diagnosticsReport(2);
    const auto item = withDiagnostics(r.encode());
    show({item});
    saveTo = (folder.path() / "d.json").string();
    ASSERT_TRUE(chooseFromMenu(item, "Export Diagnostics"));
    ASSERT_EQ(proposedNames.size(), 1u);
    EXPECT_EQ(proposedNames[0].rfind("diagnostics-", 0), 0u);
    EXPECT_EQ(proposedNames[0].find_first_of("/:"), std::string::npos);
    EXPECT_EQ(proposedNames[0].substr(proposedNames[0].size() - 5), ".json");
    EXPECT_EQ(readFile(*saveTo), *StreamingDiagnostics::prettyJSONData(r));
    EXPECT_TRUE(alerts.empty());

    // A read-only folder. Its permission bits do not stop a process with the file-override
    // capability (tests may run as root), so a folder that is a plain file stands beside it:
    // both refuse the write to every user.
    const auto readOnly = folder.path() / "read-only";
    std::filesystem::create_directory(readOnly);
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const bool refuses = !std::ofstream(readOnly / "probe");
    const auto notAFolder = folder.write("plain-file", "x");
    std::vector<std::filesystem::path> targets{notAFolder / "d.json"};
    if (refuses) targets.push_back(readOnly / "d.json");
    auto* sheet = openSheet(item);
    ASSERT_TRUE(sheet);
    for (const auto& target : targets) {
        alerts.clear();
        saveTo = target.string();
        chooseExport(sheet, "Export to File");
        ASSERT_EQ(alerts.size(), 1u) << target;
        EXPECT_EQ(alerts[0].rfind("Export Failed: ", 0), 0u);
        EXPECT_NE(alerts[0].find(target.string()), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_EQ(view->diagnosticsSheet(), sheet);  // the export leaves it open
    // Cancelled: nothing written, nothing said.
    alerts.clear();
    saveTo.reset();
    chooseExport(sheet, "Export to File");
    EXPECT_TRUE(alerts.empty());
    sheet->close();
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
}

// While open, the sheet follows its entry: a report stored meanwhile (a synced copy merged in)
// or one that no longer reads shows at once.
TEST_F(DiagnosticsWindow, OpenSheetFollowsTheEntry) {
    auto item = withDiagnostics(std::nullopt);
    item.diagnosticsData = "not a report";
    show({item});
    auto* sheet = openSheet(item);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->findChild<QLabel*>("diagnosticsNone"));
    auto r = diagnosticsReport(1);
    item.diagnosticsData = r.encode();
    show({item});
    EXPECT_FALSE(sheet->findChild<QLabel*>("diagnosticsNone"));
    EXPECT_EQ(value(sheet, "Sample Rate"), "16000 Hz");
    r.sampleRate = 24000;
    item.diagnosticsData = r.encode();
    show({item});
    EXPECT_EQ(value(sheet, "Sample Rate"), "24000 Hz");
    EXPECT_EQ(sheet->findChildren<QWidget*>("diagnosticsReport").size(), 1);
    item.diagnosticsData = "{}";
    show({item});
    EXPECT_TRUE(sheet->findChild<QLabel*>("diagnosticsNone"));
    EXPECT_EQ(view->diagnosticsSheet(), sheet);
    sheet->close();
}

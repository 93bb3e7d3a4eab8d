// Pages showing texts of the server's that run long: each page keeps the window's width.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QScrollArea>

#include "Velto/Windows/Settings/AccountPage.h"
#include "Velto/Windows/Settings/ModelCard.h"
#include "Velto/Windows/Settings/ModelsPage.h"
#include "tests/Velto/Windows/Settings/SettingsTestSupport.h"

namespace velto {
namespace {

using Tab = SettingsViewTab;

class LongServerTextTest : public test::SettingsWindowFixture {};

// The page's scroll area holds its content within the window's width.
void expectWithinTheWindow(QWidget& page) {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();  // the layouts settle
    auto* scroll = page.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
}

// The server names its models: a long name (in one word or many), description or attribution
// widened the page past the window, the on-device cards, the switch and the picker beside them
// out of sight but by scrolling sideways. The name is cut on one line with an ellipsis; a screen
// reader still hears it whole.
TEST_F(LongServerTextTest, LongServerTextsLeaveThePageTheWindowsWidth) {
    std::string words, word(300, 'W');
    for (int i = 0; i < 40; ++i) words += "Long name ";
    struct Case {
        std::string displayName, description, attribution;
    };
    for (const auto& c : std::vector<Case>{{words, "Short", "By us"},
                                           {word, "Short", "By us"},
                                           {"Nova", words + word, "By us"},
                                           {"Nova", "Short", word}}) {
        SCOPED_TRACE(c.displayName.substr(0, 20) + " / " + c.description.substr(0, 20) + " / " +
                     c.attribution.substr(0, 20));
        window().show();
        auto& page = open<ModelsPage>(Tab::model);
        pages.settle();
        pages.set([&](auto& s) {
            s.isAuthenticated = true;
            s.cloudModels = {client::Components::Schemas::ModelInfo{
                .id = "nova",
                .name = "nova",
                .displayName = c.displayName,
                .description = c.description,
                .attribution = c.attribution}};
        });
        expectWithinTheWindow(page);
        auto* scroll = page.findChild<QScrollArea*>();
        auto* card = child<ModelCard>(page, "cloud/nova");
        ASSERT_NE(card, nullptr);
        EXPECT_LE(card->mapTo(scroll->viewport(), QPoint(card->width(), 0)).x(),
                  scroll->viewport()->width());
        auto* title = child<QLabel>(*card, "title");
        ASSERT_NE(title, nullptr);
        const auto full = QString::fromStdString(c.displayName).toUpper();
        if (c.displayName.size() > 100) {
            EXPECT_TRUE(title->text().endsWith(QChar(0x2026))) << title->text().toStdString();
        } else {
            EXPECT_EQ(title->text(), full);
        }
        EXPECT_EQ(QAccessible::queryAccessibleInterface(title)->text(QAccessible::Name), full);
        // The names that fit are shown whole.
        for (const auto& model : localModelChoices()) {
            auto* local = child<ModelCard>(page, QString::fromStdString(model.selectionId));
            ASSERT_NE(local, nullptr);
            auto* t = child<QLabel>(*local, "title");
            EXPECT_EQ(t->text(), QString::fromStdString(model.displayName).toUpper())
                << t->width() << " " << t->sizeHint().width() << " " << local->width();
            // A description as tall as its lines at the card's width, not wrapped at a guess.
            auto* d = child<QLabel>(*local, "description");
            EXPECT_EQ(d->height(), d->heightForWidth(d->width())) << model.name;
        }
    }
}

// A failed download names the file the hub did not serve, as the hub's listing names it: a long
// name widened the models page past the window. The line wraps beside its Retry.
TEST_F(LongServerTextTest, ALongDownloadFailureWrapsOnTheModelsPage) {
    window().show();
    auto& page = open<ModelsPage>(Tab::model);
    pages.settle();
    const std::string message = "Failed to download " + std::string(250, 'W') + ".bin: 404";
    pages.set([&](auto& s) {
        s.downloadState = ModelDownloadStateData{ModelDownloadStateData::failed{message}};
    });
    expectWithinTheWindow(page);
    EXPECT_EQ(child<QLabel>(page, "download")->text().toStdString(), "Download failed: " + message);
    auto* retry = child<QWidget>(page, "retryDownload");
    auto* scroll = page.findChild<QScrollArea*>();
    EXPECT_LE(retry->mapTo(scroll->viewport(), QPoint(retry->width(), 0)).x(),
              scroll->viewport()->width());
}

// The sync's failure carries the server's message: a long one widened the account page past the
// window, "Sync Now" and the pending count out of sight but by scrolling sideways. It wraps.
TEST_F(LongServerTextTest, ALongSyncFailureWrapsOnTheAccountPage) {
    std::string words, word(300, 'W');
    for (int i = 0; i < 40; ++i) words += "Server said ";
    window().show();
    pages.set([](auto& s) { s.isAuthenticated = true; });
    auto& page = open<AccountPage>(Tab::account);
    for (const auto& message : {words, word}) {
        pages.set([&](auto& s) { s.syncState = HistorySyncState::error(message); });
        SCOPED_TRACE(message.substr(0, 20));
        expectWithinTheWindow(page);
        EXPECT_EQ(child<QLabel>(page, "status")->text().toStdString(), "Error: " + message);
    }
}

}  // namespace
}  // namespace velto

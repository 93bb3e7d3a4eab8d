// The models page with a catalogue whose texts run long: the page keeps the window's width.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QScrollArea>

#include "Velto/Windows/Settings/ModelCard.h"
#include "Velto/Windows/Settings/ModelsPage.h"
#include "tests/Velto/Windows/Settings/SettingsTestSupport.h"

namespace velto {
namespace {

using Tab = SettingsViewTab;

class ModelCardLayoutTest : public test::SettingsWindowFixture {};

// The server names its models: a long name (in one word or many), description or attribution
// widened the page past the window, the on-device cards, the switch and the picker beside them
// out of sight but by scrolling sideways. The name is cut on one line with an ellipsis; a screen
// reader still hears it whole.
TEST_F(ModelCardLayoutTest, LongServerTextsLeaveThePageTheWindowsWidth) {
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
        for (int i = 0; i < 5; ++i) QApplication::processEvents();  // the layouts settle
        auto* scroll = page.findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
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

}  // namespace
}  // namespace velto

/*
 * Shows the settings as a sidebar beside a stack of pages, each page made when its tab is first
 * shown and kept for later. A click on a sidebar tab row goes through selectTab, which shows the
 * page and, in a visible window, tells it that it appeared. A change in the store leads to render,
 * which updates the sidebar and the page on show only; showTab renders again on each switch, so a
 * page that was behind catches up then. Showing the window runs appear, which picks the starting
 * page afresh.
 */
#include "Velto/Windows/Settings/SettingsWindow.h"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/ScreenPlacement.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Windows/Settings/AccountPage.h"
#include "Velto/Windows/Settings/BehaviorPage.h"
#include "Velto/Windows/Settings/GeneralPage.h"
#include "Velto/Windows/Settings/HomePage.h"
#include "Velto/Windows/Settings/LanguagePage.h"
#include "Velto/Windows/Settings/ModelsPage.h"
#include "Velto/Windows/Settings/ModesPage.h"
#include "Velto/Windows/Settings/VocabularyPage.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/AppStorage.h"

namespace velto {

namespace {

// One sidebar row: icon, title and, when selected, the accent dot over a tinted background.
class SidebarRow final : public QAbstractButton {
public:
    SidebarRow(core::NucleoIcon icon, const QString& title, bool trailingLink, QWidget* parent)
        : QAbstractButton(parent), icon_(icon), link_(trailingLink) {
        setText(title);
        setObjectName(title);
        // A checkable button flips its own state when clicked, so clicking the selected row
        // unchecks it for a moment. The click also leads to a render, which checks it again. A
        // link row never becomes checked and so never paints as selected.
        setCheckable(!trailingLink);
        // Makes Qt repaint the row when the pointer enters or leaves; paintEvent reads underMouse
        // and would otherwise show an outdated hover.
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override { return QSize(200, 36); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const bool selected = isChecked();
        const bool hovered = !link_ && underMouse();
        // A selected row gets two layers, the faint accent tint and then the material over it; a
        // hovered one gets the material alone.
        if (selected) {
            QColor tint = toQColor(Theme::Colors::accent());
            tint.setAlphaF(0.08);
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawPath(painting::roundedRect(r, 8));
        }
        if (selected || hovered) {
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(Theme::Materials::ultraThin()));
            p.drawPath(painting::roundedRect(r, 8));
        }
        const QColor iconColor =
            toQColor(selected ? Theme::Colors::accent() : Theme::Colors::textSecondary());
        paintNucleoIcon(p, icon_, iconColor, QRectF(12, (height() - 24) / 2.0, 24, 24), 16);
        p.setFont(Theme::Typography::body());
        p.setPen(toQColor(selected ? Theme::Colors::textPrimary() : Theme::Colors::textSecondary()));
        // The text leaves room on both sides: in a row 200 wide it runs from 44 to 174, clear of
        // the icon box ending at 36, the dot starting at 182 and the link icon starting at 176.
        p.drawText(QRectF(44, 0, width() - 70, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(Theme::Colors::accent()));
            p.drawEllipse(QPointF(width() - 15, height() / 2.0), 3, 3);
        }
        if (link_)
            paintNucleoIcon(p, core::NucleoIcon::externalLink, toQColor(Theme::Colors::textTertiary()),
                            QRectF(width() - 24, (height() - 12) / 2.0, 12, 12), 12);
    }

private:
    core::NucleoIcon icon_;
    bool link_;
};

AccountSummary accountSummary(const SettingsFeature::State& s) {
    return AccountSummary{s.userName, s.userEmail, s.userImage, s.primaryProvider};
}

}  // namespace

SettingsSidebar::SettingsSidebar(std::function<void(SettingsViewTab)> select,
                                 std::function<void()> openHistory, AccountActions accountActions,
                                 std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 16, 12, 12);
    column->setSpacing(8);
    for (auto tab : allSettingsViewTabs()) {
        // History opens a window and has no page, so it gets a link row of its own below the
        // divider.
        if (tab == SettingsViewTab::history) continue;
        auto* row = new SidebarRow(icon(tab), QString::fromStdString(title(tab)), false, this);
        connect(row, &QAbstractButton::clicked, this, [select, tab] { select(tab); });
        rows_[tab] = row;
        column->addWidget(row);
    }
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addSpacing(4);
    column->addWidget(divider);
    column->addSpacing(4);
    auto* history = new SidebarRow(core::NucleoIcon::clockRotateAnticlockwise,
                                   QStringLiteral("History"), true, this);
    connect(history, &QAbstractButton::clicked, this, [openHistory] {
        if (openHistory) openHistory();
    });
    rows_[SettingsViewTab::history] = history;
    column->addWidget(history);
    column->addStretch();
    account_ = new AccountPreviewButton(AccountSummary{}, std::move(accountActions), std::move(clock),
                                        this);
    // Stays hidden with an empty summary until a render finds the user signed in.
    account_->hide();
    column->addWidget(account_);
    auto* footer = new QLabel(QStringLiteral("Velto"), this);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setFont(Theme::Typography::caption());
    footer->setAlignment(Qt::AlignCenter);
    column->addWidget(footer);
    setMinimumWidth(200);
    setMaximumWidth(250);
}

void SettingsSidebar::render(SettingsViewTab selected, const SettingsFeature::State& state) {
    // The cast holds because the constructor puts nothing but SidebarRow objects in the map. Every
    // tab row is set on each render, so exactly one ends up checked while the selected tab is a
    // page.
    for (auto& [tab, row] : rows_)
        if (tab != SettingsViewTab::history)
            static_cast<QAbstractButton*>(row)->setChecked(tab == selected);
    account_->setVisible(state.isAuthenticated);
    if (state.isAuthenticated) account_->setAccount(accountSummary(state));
}

QSize SettingsSidebar::sizeHint() const {
    // Only the width is fixed; the height still follows the rows.
    return {220, QWidget::sizeHint().height()};
}

QSize SettingsSidebar::minimumSizeHint() const {
    return {minimumWidth(), QWidget::minimumSizeHint().height()};
}

QWidget* SettingsSidebar::row(SettingsViewTab tab) const {
    auto found = rows_.find(tab);
    return found == rows_.end() ? nullptr : found->second;
}

// The pages keep references to router_ and environment_, so both are members of the window and are
// built before any page is made.
SettingsWindow::SettingsWindow(SettingsStore store, SettingsEnvironment environment,
                               QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      environment_(std::move(environment)),
      router_(store_) {
    setWindowTitle(QStringLiteral("Velto Settings"));
    setPalette(settingsPalette());
    setAutoFillBackground(true);
    setMinimumSize(750, 500);
    resize(900, 600);
    // On a display smaller than the minimum the window is made to fit and its content scrolls.
    auto* body = screen_placement::scrollingBody(*this);
    body->setMinimumSize(minimumSize());
    auto* split = new QHBoxLayout(body);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);
    sidebar_ = new SettingsSidebar(
        [this](SettingsViewTab tab) { selectTab(tab); },
        [this] {
            if (environment_.openHistory) environment_.openHistory();
        },
        AccountActions{.openDashboard = [this] { router_.send(SettingsFeature::openDashboard{}); },
                       .signOut = [this] { router_.send(SettingsFeature::signOut{}); }},
        environment_.clock, this);
    split->addWidget(sidebar_);
    pages_ = new QStackedWidget(this);
    pages_->setMinimumWidth(500);
    split->addWidget(pages_, 1);
    // Subscribed before any page exists: a render at this point would update the sidebar and skip
    // the page, since page() returns null for a tab not made yet.
    subscription_ = store_.observe([this] { render(); });
    // Not selectTab, as the window is still being built and no page has appeared.
    showTab(SettingsViewTab::home);
}

SettingsWindow::~SettingsWindow() = default;

SettingsPage* SettingsWindow::makePage(SettingsViewTab tab) {
    auto navigateToAccount = [this] { selectTab(SettingsViewTab::account); };
    switch (tab) {
        case SettingsViewTab::home:
            return new HomePage(router_, environment_, [this](SettingsViewTab t) { selectTab(t); });
        case SettingsViewTab::general: return new GeneralPage(router_, environment_);
        case SettingsViewTab::model: return new ModelsPage(router_, environment_, navigateToAccount);
        case SettingsViewTab::language: return new LanguagePage(router_, environment_);
        case SettingsViewTab::behavior: return new BehaviorPage(router_, environment_);
        case SettingsViewTab::vocabulary: return new VocabularyPage(router_, environment_);
        case SettingsViewTab::modes: return new ModesPage(router_, environment_);
        case SettingsViewTab::account: return new AccountPage(router_, environment_);
        // There is nothing to show for history, and showTab uses the result without a null check,
        // so callers have to keep history out.
        case SettingsViewTab::history: return nullptr;
    }
    return nullptr;
}

// Choosing a tab while the window is hidden makes and renders its page but does not call appeared.
// The choice does not last either: showing the window goes back to Home, or to a pending tab.
void SettingsWindow::selectTab(SettingsViewTab tab) {
    if (tab == SettingsViewTab::history) return;
    showTab(tab);
    if (isVisible()) page(tab)->appeared();
}

void SettingsWindow::showTab(SettingsViewTab tab) {
    selected_ = tab;
    // A reference to the map's slot, null on the first visit, so the assignment below also stores
    // the new page for the next one.
    auto*& page = made_[tab];
    if (!page) {
        page = makePage(tab);
        page->setObjectName(QString::fromStdString(std::string(rawValue(tab))));
        pages_->addWidget(page);
    }
    pages_->setCurrentWidget(page);
    // Comes after selected_ and the slot are set, because render looks the page up through them.
    render();
}

SettingsPage* SettingsWindow::page(SettingsViewTab tab) const {
    auto found = made_.find(tab);
    return found == made_.end() ? nullptr : found->second;
}

void SettingsWindow::render() {
    const auto& state = store_.state();
    sidebar_->render(selected_, state);
    if (auto* shown = page(selected_)) shown->render(state);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. They do not count as an opening, so the user stays on the page they left.
    if (!event->spontaneous()) appear();
}

void SettingsWindow::appear() {
    // Each opening starts on Home, as a window made anew would.
    showTab(SettingsViewTab::home);
    // Sent with Home already in place, so state changes that follow have a page to render to.
    router_.send(SettingsFeature::onAppear{});
    // A request to come up on a page: a tab other than history is shown and the request
    // consumed; anything else stays stored.
    const auto pending = core::SettingsKey::pendingSettingsTab.storage("");
    const auto requested = pending.get();
    if (auto tab = requested.empty() ? std::nullopt : settingsViewTab(requested);
        tab && *tab != SettingsViewTab::history) {
        // selectTab would call appeared here and the last line would call it again. With showTab,
        // only the page finally shown hears of it, once: a stored "modes" brings up Modes, and
        // Home, shown briefly before, is not told.
        showTab(*tab);
        pending.set("");
    }
    if (auto* shown = page(selected_)) shown->appeared();
}

}  // namespace velto

#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Velto/DesignSystem/Motion.h"
#include "Velto/Features/History/HistoryFeature.h"
#include "Velto/Windows/History/HistoryViewModel.h"
#include "VeltoCore/DesignSystem/DesignColor.h"
#include "runtime/Subscription.h"

class QDialog;
class QMessageBox;
class QMenu;

namespace velto {

namespace rt {
class MainExecutor;
}

namespace history_view {
class HistoryListView;
struct RowControl;
struct MenuEntry;
}

// What the history window needs beyond the feature's store.
struct HistoryViewEnvironment {
    rt::MainExecutor* executor = nullptr;  // the copy confirmation's reset runs on its clock
    std::function<rt::Date()> now;  // the filter chips' periods; the system clock when absent
    core::CalendarEnvironment calendar = core::CalendarEnvironment::system();
    // The row's copy puts the text on the clipboard itself.
    std::function<void(const std::string&)> copyText;
    // The settings button: the root's openWindow, then the settings window in front.
    std::function<void()> openSettings;
    // The save panel: the chosen path for a proposed file name and filter; none when cancelled.
    std::function<std::optional<std::string>(const std::string& proposed, const std::string& filter)>
        chooseSaveFile;
    // A warning the user must acknowledge (a failed export).
    std::function<void(const std::string& title, const std::string& message)> alert;
    // Counts the statistics of every stored entry (not only the loaded pages) and replies on the
    // main thread, none when there are none; the statistics sheet shows them when they arrive.
    // The returned handle is dropped when the sheet closes, which stops the count.
    std::function<std::shared_ptr<void>(
        std::function<void(std::optional<history_view::HistoryStatistics>)> reply)>
        statistics;
};

// The history window's content: header (search, sort, filter chips), the list with its loading
// and empty states, the selection bar, the toolbar (sync, statistics, settings), the export and
// statistics sheets and the alerts. It renders the feature's state and sends its actions; it
// keeps only presentation state (selection, filter chip, open sheets, the rows' own flags).
class HistoryView : public QWidget {
public:
    using Feature = HistoryFeature;
    using Send = std::function<void(Feature::Action)>;

    HistoryView(Send send, HistoryViewEnvironment environment, QWidget* parent = nullptr);
    ~HistoryView() override;

    void render(const Feature::State& state);
    void keep(rt::Subscription subscription) { subscription_ = std::move(subscription); }

    // The presentation state, for the owner and the tests.
    FilterOption filterOption() const { return filterOption_; }
    void setFilterOption(FilterOption option);
    const std::set<rt::Uuid>& selectedItems() const { return selectedItems_; }
    void toggleSelection(const rt::Uuid& id);
    void deselectAll();
    // The selected entries the list shows now (the filter and search hide the others).
    std::vector<rt::Uuid> visibleSelection() const;

    history_view::ListArea listArea() const;
    std::size_t listedCount() const;
    history_view::HistoryListView& list() const;
    QWidget* part(const char* objectName) const;

    // Sheets and alerts while open (null otherwise).
    void showExportSheet();
    void showStatistics();
    void showStatisticsRows(const history_view::HistoryStatistics& stats);
    void confirmDeleteSelected();
    QDialog* exportSheet() const;
    QDialog* statisticsSheet() const;
    QMessageBox* deleteConfirmation() const;
    QMessageBox* retryAlert() const;
    QMessageBox* exportAlert() const;
    QMenu* rowMenu() const;
    // The tag sheet of one entry while open.
    void showTagSheet(const rt::Uuid& id);
    QDialog* tagSheet() const;
    // The entry's row entrance at this moment of the clock; none for a row never drawn.
    std::optional<MotionFrame> rowEntrance(const rt::Uuid& id) const;
    // The entry's row insertion at this moment; none when it was not inserted or has settled.
    std::optional<MotionFrame> rowInsertion(const rt::Uuid& id) const;
    // The entry's player panel entrance as last drawn; none while its row draws no panel.
    std::optional<MotionFrame> playerEntrance(const rt::Uuid& id) const;
    // The session diagnostics sheet of one entry while open.
    void showDiagnosticsSheet(const rt::Uuid& id);
    QDialog* diagnosticsSheet() const;
    // Opens the entry's context menu (a secondary click on its row).
    void openContextMenu(const rt::Uuid& id, QPoint at);

    // Pressing the space key outside the search field.
    bool handleSpace();

    static constexpr int defaultWidth = 900;
    static constexpr int defaultHeight = 600;

protected:
    void showEvent(QShowEvent*) override;
    void closeEvent(QCloseEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    struct Parts;
    void build();
    QLayout* buildToolbar();
    QLayout* buildHeader();
    QWidget* buildListArea();
    QWidget* buildSelectionBar();
    void apply();
    void applyList();
    void applySelectionBar();
    void rowsShown(int lastVisibleRow);
    void activate(const history_view::Item& item, history_view::RowControl control, QPoint at);
    void scrub(const history_view::Item& item, double fraction, bool released);
    void pressAction(const history_view::Item& item, history_view::ActionButton::Kind kind);
    void showRowMenu(const history_view::Item& item, QPoint at, bool full);
    void chooseMenuEntry(const history_view::Item& item, const history_view::MenuEntry& entry);
    void exportTranscription(const history_view::Item& item, bool includeSpeakers);
    void exportDiagnostics(const history_view::Item& item);
    void copyDiagnostics(const history_view::Item& item);
    void exportHistory(HistoryExportFormat format);
    void deleteSelectedItems();
    // Opens the alert while there is a message, closes it when the message is gone.
    void presentAlert(QMessageBox*& alert, const char* name, const QString& title,
                      const std::optional<std::string>& message, std::function<void()> dismissed);
    void playingItemChanged(const std::optional<rt::Uuid>& now);
    rt::Date now() const;
    MotionFrame emptyStateMotion(std::size_t element) const;
    void startEmptyStateEntrances(bool again);
    bool isAnimating() const;
    history_view::RowLocalState& local(const rt::Uuid& id);

    Send send_;
    HistoryViewEnvironment env_;
    std::shared_ptr<rt::Clock> clock_;  // the entrances' time: the executor's clock
    std::unique_ptr<Parts> parts_;
    Feature::State state_;
    std::vector<std::size_t> filtered_;
    std::set<rt::Uuid> selectedItems_;
    FilterOption filterOption_ = FilterOption::all;
    // What the list answers: a change of any of it shows the new list from its top.
    struct ListQuery {
        std::string search;
        Feature::Filter filter;
        bool favoritesOnly = false;
        std::optional<std::string> tag;
        FilterOption option = FilterOption::all;
        friend bool operator==(const ListQuery&, const ListQuery&) = default;
    };
    std::optional<ListQuery> listedQuery_;
    bool isSearchFocused_ = false;
    bool exportOwnsError_ = false;  // the feature's error, when present, is an export's
    bool pageRequested_ = false;
    std::map<rt::Uuid, history_view::RowLocalState> locals_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    rt::Subscription subscription_;
    std::optional<core::Appearance> drawnIn_;  // the appearance the token texts are in
};

}  // namespace velto

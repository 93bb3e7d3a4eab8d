/*
 * Builds the history window and keeps it in step with the feature's state. Data comes in through
 * render, which replaces state_, and apply then derives filtered_ and refreshes the header, list,
 * selection bar and alerts. User input goes out as actions through send_, and what belongs to the
 * view alone (filter chip, selection, each row's local state, open sheets) is held here. filtered_
 * holds indices into state_.items, so the two have to change together. Animations share clock_,
 * and the ticker asks isAnimating whether more frames are due.
 */
#include "Velto/Windows/History/HistoryView.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/DeleteQuestion.h"
#include "Velto/DesignSystem/GlassButton.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/ScreenPlacement.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/DesignSystem/MotionEffect.h"
#include "Velto/Windows/History/HistoryAnimations.h"
#include "Velto/Windows/History/HistoryControls.h"
#include "Velto/Windows/History/HistoryDiagnostics.h"
#include "Velto/Windows/History/HistoryExport.h"
#include "Velto/Windows/History/HistoryList.h"
#include "Velto/Windows/History/HistoryQt.h"
#include "Velto/Windows/History/HistoryRowContent.h"
#include "runtime/MainExecutor.h"

namespace velto {

using namespace history_view;
using core::NucleoIcon;
namespace paint = velto::painting;
using Feature = HistoryFeature;

namespace {

// Secondary texts and dividers are drawn in tokens, which follow an appearance changed while
// the window is open (see HistoryView::paintEvent).
QLabel* label(const QString& text, const QFont& font, bool secondary = false) {
    // Made without a parent; adding it to a layout gives it an owner.
    auto* l = new QLabel(text);
    l->setFont(font);
    if (secondary) setTokenTextColor(l, Theme::System::secondaryLabel());
    return l;
}

QFrame* divider() {
    auto* d = new QFrame;
    d->setFrameShape(QFrame::HLine);
    d->setFrameShadow(QFrame::Plain);
    // A plain frame line is drawn in the widget's text colour, so the separator colour is set
    // there.
    setTokenTextColor(d, Theme::System::separator());
    return d;
}

// The window's background: the regular material.
class Backdrop : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The order matters: the material is laid over the window colour.
        p.fillRect(rect(), toQColor(Theme::System::windowBackground()));
        p.fillRect(rect(), toQColor(Theme::Materials::regular()));
    }
};

// The empty state's round badge with its icon.
class EmptyBadge : public QWidget {
public:
    NucleoIcon icon = NucleoIcon::waveformLines;
    EmptyBadge() { setFixedSize(100, 100); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half a pixel is taken off on each side so the antialiased rim is not cut at the widget's
        // edge: 100 by 100 becomes 99 by 99.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath circle;
        circle.addEllipse(r);
        p.fillPath(circle, toQColor(Theme::Materials::ultraThin()));
        paintSpecularHighlight(p, r, 50, 0.4);
        paint::strokeInside(p, r, 50,
                            QBrush(toQColor(core::DynamicColor(core::Rgba::black(0.08),
                                                               core::Rgba::white(0.1)))),
                            0.5);
        paintNucleoIcon(p, icon, toQColor(Theme::System::secondaryLabel().opacity(0.5)), r, 40);
    }
};

// The sort menu's label: icon and the current order's title on a capsule.
class SortButton : public QToolButton {
public:
    SortButton() {
        setPopupMode(QToolButton::InstantPopup);
        // Reached with Tab, while a click leaves the focus where it was.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
    }
    // Return opens the orders; Space is the window's playback key, as on the other controls.
    void keyPressEvent(QKeyEvent* e) override {
        if (!historyControlKey(*this, e)) QToolButton::keyPressEvent(e);
    }
    QSize sizeHint() const override {
        const QFontMetricsF fm(Theme::Typography::caption());
        // The parts from left to right are 8 of padding, the 12 wide icon, a gap of 4, the text
        // and 8 of padding. A text 50 wide gives 82, plus 1 to spare. paintEvent places the icon
        // at 8 and the text at 24 (8 + 12 + 4), so these numbers change together.
        return QSize(static_cast<int>(std::ceil(8 + 12 + 4 + fm.horizontalAdvance(text()) + 8)) + 1,
                     static_cast<int>(std::ceil(fm.height() + 8)));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.fillPath(paint::capsule(r), toQColor(Theme::Materials::ultraThin()));
        paint::strokeInside(p, r, r.height() / 2,
                            QBrush(toQColor(core::DynamicColor(core::Rgba::black(0.08),
                                                               core::Rgba::white(0.1)))),
                            0.5);
        const QColor c = toQColor(Theme::System::label());
        // Starts 6 above the middle, half the icon's height, to centre it.
        paintNucleoIcon(p, NucleoIcon::sortVertical, c, QRectF(8, r.center().y() - 6, 12, 12), 12);
        p.setFont(Theme::Typography::caption());
        p.setPen(c);
        p.drawText(QRectF(24, 0, r.width() - 24, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
};

// The statistics card: material, glare and rim.
class StatisticsCard : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const auto shape = paint::roundedRect(r, 12);
        p.fillPath(shape, toQColor(Theme::Materials::ultraThin()));
        p.save();
        // Keeps the glare inside the rounded corners. The restore below lifts the clip again
        // before the rim is drawn.
        p.setClipPath(shape);
        paintSpecularHighlight(p, r, 12, 0.4);
        p.restore();
        paint::strokeInside(p, r, 12,
                            QBrush(toQColor(core::DynamicColor(core::Rgba::black(0.08),
                                                               core::Rgba::white(0.1)))),
                            0.5);
    }
};

// The sort menu's mark of the chosen order, in the current appearance.
QIcon sortCheckMark() {
    // The colour is fixed when the icon is made, so an appearance change calls for a new icon.
    return nucleoQIcon(NucleoIcon::check, toQColor(Theme::System::label()));
}

// Draws a dialog or a menu in the current appearance rather than the platform's light one: a
// menu's icons are drawn in the appearance's colours, and the dark one's were out of sight on the
// platform's light menu.
void takeAppearance(QWidget* d) {
    // Colours are taken at the moment of the call. A widget kept across an appearance change has
    // to come through here again, as the sort menu does each time it opens.
    auto pal = d->palette();
    pal.setColor(QPalette::Window, toQColor(Theme::System::windowBackground()));
    pal.setColor(QPalette::WindowText, toQColor(Theme::System::label()));
    pal.setColor(QPalette::ButtonText, toQColor(Theme::System::label()));
    // Push buttons and fields in the sheet's appearance: a light button face would carry the
    // dark appearance's light text.
    pal.setColor(QPalette::Button, toQColor(Theme::System::controlBackground()));
    pal.setColor(QPalette::Base, toQColor(Theme::System::controlBackground()));
    pal.setColor(QPalette::Text, toQColor(Theme::System::label()));
    d->setPalette(pal);
    // Without it a child widget would not paint its palette's window colour itself.
    d->setAutoFillBackground(true);
}

// A fixed-width modal sheet with the standard padding and spacing, in the current appearance.
QDialog* sheet(QWidget* parent, int width, const char* name) {
    // The parent owns the dialog until closing deletes it, so whoever keeps a pointer must clear
    // it on finished. Callers also rely on the layout being a QVBoxLayout, which they cast back
    // to.
    auto* d = new QDialog(parent);
    takeAppearance(d);
    makeModalSheet(*d, name);
    d->setFixedWidth(width);
    auto* column = new QVBoxLayout(d);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignHCenter);
    return d;
}

QString lastSyncText(const std::optional<rt::Date>& date) {
    // Empty when there was no sync yet.
    return date ? rowDateText(*date) : QString();
}

}  // namespace

// The window's widgets and animation state. The raw pointers do not own: Qt's parents do. A null
// sheet or alert pointer means none is open, which the show functions test to keep to one at a
// time, so every close has to reset it.
struct HistoryView::Parts {
    AnimatedSearchField* search = nullptr;
    SortButton* sort = nullptr;
    QMenu* sortMenu = nullptr;
    std::vector<FilterChip*> chips;
    FilterChip* statsChip = nullptr;
    SyncStatusButton* sync = nullptr;
    QStackedWidget* area = nullptr;
    QWidget* loading = nullptr;
    QWidget* listPage = nullptr;
    HistoryListModel* model = nullptr;
    HistoryListView* list = nullptr;
    QWidget* loadingMore = nullptr;
    QWidget* empty = nullptr;
    EmptyBadge* emptyBadge = nullptr;
    QLabel* emptyTitle = nullptr;
    QLabel* emptyMessage = nullptr;
    GlassButton* startRecording = nullptr;
    QWidget* selectionDivider = nullptr;
    QWidget* selectionBar = nullptr;
    QLabel* selectionCount = nullptr;
    PlainTextButton* deselectAll = nullptr;
    IconLabelButton* exportButton = nullptr;
    IconLabelButton* deleteSelected = nullptr;
    QDialog* exportSheet = nullptr;
    QDialog* statisticsSheet = nullptr;
    // The handle of the running count; resetting it stops the count.
    std::shared_ptr<void> statisticsCount;
    QMessageBox* deleteConfirmation = nullptr;
    QMessageBox* retryAlert = nullptr;
    QMessageBox* exportAlert = nullptr;
    QPointer<QMenu> rowMenu;  // deletes itself when closed
    QDialog* tagSheet = nullptr;
    DiagnosticsSheet* diagnosticsSheet = nullptr;
    // Means something only while diagnosticsSheet is set.
    rt::Uuid diagnosticsItemId;
    // The entrances and transitions are keyed by entry id, not by row, so they survive a
    // reordering of the list.
    RowEntrances rowEntrances;
    RowTransitions rowTransitions;
    // The empty state's badge, title, message and button, each with its entrance.
    std::array<QWidget*, 4> emptyElements{};
    std::array<std::optional<AppearAnimation>, 4> emptyEntrances;
    RepaintTicker* ticker = nullptr;
};

// The clock comes from the executor when there is one, so animations and delayed calls run on the
// same time. clock_ reads env_, not the moved parameter, so env_ has to be declared before it in
// the class.
HistoryView::HistoryView(Send send, HistoryViewEnvironment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)),
      clock_(env_.executor ? env_.executor->clockPtr() : rt::ContinuousClock::shared()),
      parts_(std::make_unique<Parts>()) {
    // The feature keeps one error, the last operation's: the export's is the one to tell of,
    // while no later operation of this window has taken the error over.
    send_ = [this, send = std::move(send)](Feature::Action a) {
        if (std::holds_alternative<Feature::exportItems>(a)) {
            // An error left by an earlier operation is dismissed first, or apply would present it
            // as the export's. It goes to the plain send, not through this wrapper.
            if (state_.error) send(Feature::dismissError{});
            // Set before the action goes out, so a render that happens during the send already
            // knows whose error it is.
            exportOwnsError_ = true;
        } else if (!std::holds_alternative<Feature::dismissError>(a) &&
                   !std::holds_alternative<Feature::dismissRetryError>(a)) {
            // Any other action may replace the error, so the export gives up its claim. The two
            // dismissals start no operation and leave the claim alone.
            exportOwnsError_ = false;
        }
        send(std::move(a));
    };
    setWindowTitle(tr("Transcription History"));
    setFocusPolicy(Qt::StrongFocus);
    build();
    // Gives the widgets their first contents from the default state; it needs what build has just
    // made.
    render(state_);
}

HistoryView::~HistoryView() {
    // Focus leaves the field while the base class closes the window: nothing reports it here.
    parts_->search->field()->removeEventFilter(parts_->search);
}

// Stacks the window from top to bottom: toolbar, header, list area and selection bar. Only the
// list area stretches, so it takes the height the others leave.
void HistoryView::build() {
    auto& p = *parts_;
    // On a display lower than the list's header and bars the window is made to fit and scrolls.
    auto* outer = new QVBoxLayout(screen_placement::scrollingBody(*this));
    outer->setContentsMargins(0, 0, 0, 0);
    auto* backdrop = new Backdrop;
    outer->addWidget(backdrop);
    auto* root = new QVBoxLayout(backdrop);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addLayout(buildToolbar());
    root->addLayout(buildHeader());
    root->addWidget(divider());
    root->addWidget(buildListArea(), 1);
    // Kept apart from the first divider because it is shown and hidden together with the selection
    // bar.
    p.selectionDivider = divider();
    root->addWidget(p.selectionDivider);
    root->addWidget(buildSelectionBar());
    // Made last. The list's callbacks also use the ticker, but they look it up when called, not
    // when they are set.
    p.ticker = new RepaintTicker(this, [this] { return isAnimating(); });
}

// Sync status, statistics, settings.
QLayout* HistoryView::buildToolbar() {
    auto& p = *parts_;
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(12, 8, 12, 0);
    toolbar->setSpacing(8);
    toolbar->addStretch();
    p.sync = new SyncStatusButton;
    p.sync->setObjectName("syncStatus");
    connect(p.sync, &QAbstractButton::clicked, this, [this] { send_(Feature::syncToCloud{}); });
    toolbar->addWidget(p.sync);
    auto* stats = new IconLabelButton(NucleoIcon::chart, tr("Statistics"), 14, 6);
    stats->setToolTip(tr("Show statistics"));
    connect(stats, &QAbstractButton::clicked, this, [this] { showStatistics(); });
    toolbar->addWidget(stats);
    auto* settings = new IconLabelButton(NucleoIcon::gear, tr("Settings"), 14, 6);
    settings->setToolTip(tr("Open Settings"));
    connect(settings, &QAbstractButton::clicked, this, [this] {
        // The environment's hooks are optional, and calling an empty std::function would throw.
        if (env_.openSettings) env_.openSettings();
    });
    toolbar->addWidget(settings);
    return toolbar;
}

// Search and sort, then the chips.
QLayout* HistoryView::buildHeader() {
    auto& p = *parts_;
    auto* header = new QVBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    header->setSpacing(8);
    auto* searchRow = new QHBoxLayout;
    searchRow->setSpacing(12);
    // The first callback sends each change of the query. The second keeps isSearchFocused_, by
    // which handleSpace knows that a space belongs to the text.
    p.search = new AnimatedSearchField(
        QStringLiteral("Search transcriptions..."),
        [this](std::string text) { send_(Feature::searchQueryChanged{std::move(text)}); },
        [this](bool focused) { isSearchFocused_ = focused; }, clock_);
    p.search->setObjectName("searchField");
    searchRow->addWidget(p.search, 1);
    p.sort = new SortButton;
    p.sort->setObjectName("sortMenu");
    p.sortMenu = new QMenu(p.sort);
    p.sort->setMenu(p.sortMenu);
    // In the appearance it opens in, its check mark too.
    connect(p.sortMenu, &QMenu::aboutToShow, p.sortMenu, [menu = p.sortMenu] {
        takeAppearance(menu);
        // The chosen order is the one action with an icon, so looking for an icon finds it without
        // knowing the order.
        for (auto* action : menu->actions())
            if (!action->icon().isNull()) action->setIcon(sortCheckMark());
    });
    searchRow->addWidget(p.sort);
    header->addLayout(searchRow);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    for (auto option : allFilterOptions) {
        auto* chip = new FilterChip(option);
        connect(chip, &QAbstractButton::clicked, this, [this, option] { setFilterOption(option); });
        // Kept so that apply can mark the chip of the current option.
        p.chips.push_back(chip);
        chips->addWidget(chip);
    }
    auto* bar = new QFrame;
    bar->setFrameShape(QFrame::VLine);
    bar->setFixedHeight(20);
    chips->addWidget(bar);
    // Has no filter option and stays out of chips, so apply does not mark it as selected; a click
    // opens the statistics.
    p.statsChip = new FilterChip(std::nullopt);
    connect(p.statsChip, &QAbstractButton::clicked, this, [this] { showStatistics(); });
    chips->addWidget(p.statsChip);
    chips->addStretch();
    header->addLayout(chips);
    return header;
}

// Loading, the list and the empty state, one at a time.
QWidget* HistoryView::buildListArea() {
    auto& p = *parts_;
    // Holds three pages, of which applyList picks one.
    p.area = new QStackedWidget;
    p.loading = new QWidget;
    p.loading->setObjectName("loadingView");
    {
        auto* column = new QVBoxLayout(p.loading);
        column->setSpacing(12);
        column->addStretch();
        auto* spinner = new QProgressBar;
        // A range of 0 to 0 is Qt's busy indicator, which shows no progress value.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(120, 6);
        column->addWidget(spinner, 0, Qt::AlignHCenter);
        column->addWidget(label(tr("Loading history..."), Theme::Typography::body(), true), 0,
                          Qt::AlignHCenter);
        column->addStretch();
    }
    p.area->addWidget(p.loading);

    p.listPage = new QWidget;
    p.listPage->setObjectName("listView");
    {
        auto* column = new QVBoxLayout(p.listPage);
        column->setContentsMargins(0, 8, 0, 8);
        column->setSpacing(0);
        p.model = new HistoryListModel(this);
        // The list knows nothing of the feature: it asks for data and reports input through these
        // callbacks. They read state_, selectedItems_ and the local states at the moment of the
        // call, so a new state needs no new host.
        HistoryListView::Host host{
            .inputs = [this](const Item& item) { return rowInputs(state_, item, selectedItems_); },
            .local = [this](const rt::Uuid& id) -> RowLocalState& { return local(id); },
            .activate = [this](const Item& item, RowControl c, QPoint at) { activate(item, c, at); },
            .scrub = [this](const Item& item, double f, bool released) { scrub(item, f, released); },
            .contextMenu = [this](const Item& item, QPoint at) { showRowMenu(item, at, true); },
            .rowsShown = [this](int row) { rowsShown(row); },
            .entrance =
                [this](const Item& item) {
                    // One reading of the clock serves both the frame and the question whether it
                    // still moves, so the two cannot disagree.
                    const auto now = clock_->now();
                    const auto motion = parts_->rowEntrances.frame(item.id, now);
                    if (parts_->rowEntrances.isAnimating(now)) parts_->ticker->kick();
                    return motion;
                },
            .insertion =
                [this](const Item& item, double height) {
                    // A row without a running insertion gets the default frame. No kick is needed
                    // here because applyList gives it when transitions begin.
                    return parts_->rowTransitions.insertion(item.id, height, clock_->now()).value_or(MotionFrame{});
                },
            .player =
                [this](const Item& item, bool shown) {
                    const auto now = clock_->now();
                    const auto motion = parts_->rowTransitions.player(item.id, shown, now);
                    // The call above may have begun a transition, so the ticker is set going from
                    // here.
                    if (parts_->rowTransitions.isAnimating(now)) parts_->ticker->kick();
                    return motion;
                },
            .clock = clock_,
        };
        p.list = new HistoryListView(*p.model, std::move(host));
        column->addWidget(p.list, 1);
        p.loadingMore = new QWidget;
        p.loadingMore->setObjectName("loadingMore");
        auto* row = new QHBoxLayout(p.loadingMore);
        row->setContentsMargins(12, 12, 12, 12);
        row->addStretch();
        auto* spinner = new QProgressBar;
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(40, 5);
        row->addWidget(spinner);
        row->addWidget(label(tr("Loading more..."), Theme::Typography::caption(), true));
        row->addStretch();
        column->addWidget(p.loadingMore);
    }
    p.area->addWidget(p.listPage);

    p.empty = new QWidget;
    p.empty->setObjectName("emptyState");
    {
        auto* column = new QVBoxLayout(p.empty);
        column->setSpacing(16);
        column->addStretch();
        p.emptyBadge = new EmptyBadge;
        column->addWidget(p.emptyBadge, 0, Qt::AlignHCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        // Title and message stay blank until applyList fills them for the reason the list is
        // empty.
        p.emptyTitle = label({}, Theme::Typography::headline());
        p.emptyTitle->setAlignment(Qt::AlignCenter);
        p.emptyMessage = label({}, Theme::Typography::caption(), true);
        p.emptyMessage->setAlignment(Qt::AlignCenter);
        p.emptyMessage->setWordWrap(true);
        texts->addWidget(p.emptyTitle);
        texts->addWidget(p.emptyMessage);
        column->addLayout(texts);
        // The history view gives it no action (it is not a dictation control of its own).
        p.startRecording = new GlassButton(tr("Start Recording"), ButtonSize::regular, false);
        p.startRecording->setLeadingIcon(
            GlassButtonIcon{NucleoIcon::microphone, Theme::System::label(), 14, 4});
        column->addWidget(p.startRecording, 0, Qt::AlignHCenter);
        column->addStretch();
        p.emptyBadge->setObjectName("emptyBadge");
        p.emptyTitle->setObjectName("emptyTitle");
        p.emptyMessage->setObjectName("emptyMessage");
        p.startRecording->setObjectName("startRecording");
        // The order has to match emptyEntrances and emptyStateEntranceDelays, which are read with
        // the same index.
        p.emptyElements = {p.emptyBadge, p.emptyTitle, p.emptyMessage, p.startRecording};
        // Each effect belongs to its element and asks for the motion by index whenever it is
        // drawn, so restarting an entrance needs no new effect.
        for (std::size_t i = 0; i < p.emptyElements.size(); ++i)
            p.emptyElements[i]->setGraphicsEffect(
                new MotionEffect([this, i] { return emptyStateMotion(i); }, p.emptyElements[i]));
    }
    p.area->addWidget(p.empty);
    return p.area;
}

QWidget* HistoryView::buildSelectionBar() {
    // The count and the visibility of the buttons are set by applySelectionBar, not here.
    auto& p = *parts_;
    p.selectionBar = new QWidget;
    p.selectionBar->setObjectName("selectionBar");
    {
        auto* row = new QHBoxLayout(p.selectionBar);
        row->setContentsMargins(12, 12, 12, 12);
        p.selectionCount = label({}, Theme::Typography::caption(), true);
        p.selectionCount->setObjectName("selectionCount");
        row->addWidget(p.selectionCount);
        p.deselectAll = new PlainTextButton(tr("Deselect All"), Theme::Typography::caption());
        p.deselectAll->setObjectName("deselectAll");
        connect(p.deselectAll, &QAbstractButton::clicked, this, [this] { deselectAll(); });
        row->addWidget(p.deselectAll);
        row->addStretch();
        // Stays visible without a selection, since an export without ids takes the whole query.
        p.exportButton = new IconLabelButton(NucleoIcon::download, tr("Export"), 14, 4);
        p.exportButton->setObjectName("export");
        connect(p.exportButton, &QAbstractButton::clicked, this, [this] { showExportSheet(); });
        row->addWidget(p.exportButton);
        p.deleteSelected = new IconLabelButton(NucleoIcon::trash, tr("Delete Selected"), 14, 4);
        p.deleteSelected->setObjectName("deleteSelected");
        p.deleteSelected->setDestructive(true);
        connect(p.deleteSelected, &QAbstractButton::clicked, this, [this] { confirmDeleteSelected(); });
        row->addWidget(p.deleteSelected);
    }
    return p.selectionBar;
}

// Takes over a new state in a fixed order: what needs the old state comes first, then the swap,
// then the rows whose player changes, then everything apply derives. The parameter may be state_
// itself, as in the constructor.
void HistoryView::render(const Feature::State& state) {
    // A copy, because the old value is compared again after state_ has been replaced.
    const auto playingBefore = state_.playingItemId;
    // A page request stands until the page arrives or its load ends.
    if (state.items.size() != state_.items.size() || (state_.isLoadingMore && !state.isLoadingMore))
        pageRequested_ = false;
    // A player panel open on the entry that stops playing leaves as it was drawn.
    if (const auto open = playingBefore ? locals_.find(*playingBefore) : locals_.end();
        open != locals_.end() && playingBefore != state.playingItemId && open->second.isAudioPlayerExpanded) {
        // Has to run before state_ is replaced, while the list still shows the panel as it was.
        // When the panel was closed by its own button the flag is already false, and the leaving
        // is not played twice.
        leavePlayer(*parts_->list, *playingBefore, parts_->rowTransitions, clock_);
        parts_->ticker->kick();
    }
    state_ = state;
    // After the swap, so rows laid out again there are measured with the new state.
    if (playingBefore != state_.playingItemId) playingItemChanged(state_.playingItemId);
    apply();
    // Keeps an open sheet in step with its entry. When the entry is no longer in the list, the
    // sheet keeps the last one it had.
    if (auto* sheet = parts_->diagnosticsSheet)
        for (const auto& item : state_.items)
            if (item.id == parts_->diagnosticsItemId) sheet->setItem(item);
}

rt::Date HistoryView::now() const {
    // The calendar time used for the period filters; animations run on clock_ instead.
    return env_.now ? env_.now() : rt::Date::systemNow();
}

RowLocalState& HistoryView::local(const rt::Uuid& id) {
    // Creates a default state on first use. Where a mere look must not create one, as in render,
    // find is used instead.
    return locals_[id];
}

void HistoryView::apply() {
    auto& p = *parts_;
    // Comes first: the list, the selection bar and the paging below all work from these indices.
    filtered_ = filteredIndices(state_, filterOption_, now(), env_.calendar);
    p.search->setQuery(state_.searchQuery);

    // Sort menu.
    p.sort->setText(qs(rt::rawValue(state_.sortOrder)));
    p.sort->updateGeometry();
    // The orders are rebuilt on each pass. Clearing deletes the old actions and their connections
    // with them.
    p.sortMenu->clear();
    for (const auto& [order, title] : rt::RawValueTable<Feature::SortOrder>::entries) {
        auto* action = p.sortMenu->addAction(qs(title));
        if (order == state_.sortOrder) {
            action->setIcon(sortCheckMark());
        }
        connect(action, &QAction::triggered, this,
                [this, order = order] { send_(Feature::sortOrderChanged{order}); });
    }
    // Marks by the view's own option, not by the feature's filter.
    for (auto* chip : p.chips) chip->setSelected(chip->option() == filterOption_);
    p.sync->setModel(syncButton(state_, lastSyncText(state_.lastSyncDate).toStdString()));

    applyList();
    // What decides which entries are listed. The sort order is not part of it, so a change of
    // order does not scroll to the top from here.
    ListQuery query{state_.searchQuery, state_.filter, state_.showFavoritesOnly,
                    state_.selectedTag, filterOption_};
    if (listedQuery_ != query) {
        // The offset into the old list means nothing in the new one.
        if (listedQuery_) p.list->scrollToTop();
        // Remembered only when it differs. On the first pass there is no old list, and nothing is
        // scrolled.
        listedQuery_ = std::move(query);
    }
    applySelectionBar();

    // The failed retry's alert stays until its message is cleared.
    presentAlert(p.retryAlert, "retryAlert", tr("Retry Failed"), state_.retryError,
                 [this] { send_(Feature::dismissRetryError{}); });
    // A failed export says why: the sheet closed before the file was written.
    presentAlert(p.exportAlert, "exportAlert", tr("Export Failed"),
                 exportOwnsError_ ? state_.error : std::nullopt, [this] {
                     exportOwnsError_ = false;
                     send_(Feature::dismissError{});
                 });
}

// Brings one alert in line with a message: opens it when a message appears, closes it when the
// message goes, and otherwise leaves it. An alert already open keeps its text even when the
// message changes. The pointer is taken by reference and doubles as the mark of an open alert.
void HistoryView::presentAlert(QMessageBox*& alert, const char* name, const QString& title,
                               const std::optional<std::string>& message,
                               std::function<void()> dismissed) {
    if (message && !alert) {
        alert = new QMessageBox(QMessageBox::Warning, title,
                                message->empty() ? tr("An unknown error occurred") : qs(*message),
                                QMessageBox::Ok, this);
        alert->setObjectName(name);
        alert->setTextFormat(Qt::PlainText);  // the server's or the system's error, as written
        takeAppearance(alert);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        // The closure holds a reference to the caller's pointer, which therefore has to be a
        // member that outlives the dialog, not a local variable.
        connect(alert, &QDialog::finished, this, [&alert, dismissed = std::move(dismissed)] {
            // Cleared before the dismissal is sent, so a render that follows from it does not find
            // this closing alert and try to close it again.
            alert = nullptr;
            dismissed();
        });
        alert->open();
    } else if (!message && alert) {
        // The message is already gone from the state. Disconnecting first keeps finished from
        // sending a dismissal that nobody made.
        auto* open = std::exchange(alert, nullptr);
        open->disconnect(this);
        open->close();
    }
}

void HistoryView::applyList() {
    auto& p = *parts_;
    // Needs the model with its old rows to compare against the new ones, so it has to come before
    // setItems.
    transitionList(*p.list, state_.items, filtered_, p.rowTransitions, clock_);
    p.model->setItems(state_.items, filtered_);
    if (p.rowTransitions.isAnimating(clock_->now())) p.ticker->kick();
    // Rows can look different with the same items, for instance when playback moves on.
    p.list->viewport()->update();
    p.loadingMore->setVisible(state_.isLoadingMore);
    // Qualified because the member of the same name hides the free function here.
    switch (history_view::listArea(state_.isLoading, filtered_.size())) {
        case ListArea::loading: p.area->setCurrentWidget(p.loading); break;
        case ListArea::list: p.area->setCurrentWidget(p.listPage); break;
        case ListArea::empty: {
            // Read before the page is switched; afterwards the answer would be lost. New texts on
            // a page already showing do not replay its entrances.
            const bool shownAgain = p.area->currentWidget() != p.empty;
            p.area->setCurrentWidget(p.empty);
            const auto e = emptyState(state_.searchQuery, filterOption_);
            p.emptyBadge->icon = e.icon;
            p.emptyBadge->update();
            p.emptyTitle->setText(qs(e.title));
            p.emptyMessage->setText(qs(e.message));
            // Set before the entrances start, since a hidden button does not begin its own.
            p.startRecording->setVisible(e.showsStartRecording);
            startEmptyStateEntrances(shownAgain);
            break;
        }
    }
    // Asked after each pass too, not only on scrolling: when the loaded rows leave room in the
    // view there is nothing to scroll, and the next page would not be requested.
    if (!filtered_.empty()) rowsShown(p.list->lastVisibleRow());
}

void HistoryView::applySelectionBar() {
    auto& p = *parts_;
    // Follows the listed entries, not the selection, so the bar is there for "Export" before
    // anything is selected.
    const bool shown = !filtered_.empty();
    p.selectionDivider->setVisible(shown);
    p.selectionBar->setVisible(shown);
    // The count is what "Delete Selected" acts on: the selected entries the list shows.
    const auto bar = selectionBar(filtered_.size(), visibleSelection().size());
    p.selectionCount->setText(qs(bar.count));
    p.deselectAll->setVisible(bar.showsDeselectAll);
    p.deleteSelected->setVisible(bar.showsDeleteSelected);
}

// Each showing of the empty state plays its elements' entrances from the start; the button,
// shown later (the search cleared under "All"), plays its own once it is there.
void HistoryView::startEmptyStateEntrances(bool again) {
    auto& p = *parts_;
    const auto now = clock_->now();
    for (std::size_t i = 0; i < p.emptyElements.size(); ++i) {
        auto& entrance = p.emptyEntrances[i];
        // A fresh entrance has not appeared yet, which lets the next line start it.
        if (again || !entrance) entrance = emptyStateEntrance(emptyStateEntranceDelays[i]);
        // isVisibleTo asks whether the element would show if the page did, so it also works before
        // the window is on screen. A button still hidden keeps its entrance waiting until a later
        // pass finds it visible.
        if (!entrance->hasAppeared() && p.emptyElements[i]->isVisibleTo(p.empty)) entrance->appear(now);
    }
    p.ticker->kick();
}

MotionFrame HistoryView::emptyStateMotion(std::size_t element) const {
    const auto& entrance = parts_->emptyEntrances[element];
    // Before the first showing there is no entrance, and the element is drawn with the default
    // frame.
    return entrance ? entrance->frame(clock_->now()) : MotionFrame{};
}

// True while a row, a transition or the empty state still moves. An entrance that has not begun
// does not count, or a hidden button would keep the window repainting without end.
bool HistoryView::isAnimating() const {
    const auto now = clock_->now();
    if (parts_->rowEntrances.isAnimating(now) || parts_->rowTransitions.isAnimating(now)) return true;
    for (const auto& e : parts_->emptyEntrances)
        if (e && e->hasAppeared() && !e->isSettled(now)) return true;
    return false;
}

std::optional<MotionFrame> HistoryView::rowEntrance(const rt::Uuid& id) const {
    return parts_->rowEntrances.peek(id, clock_->now());
}

std::optional<MotionFrame> HistoryView::playerEntrance(const rt::Uuid& id) const {
    return parts_->rowTransitions.peekPlayer(id, clock_->now());
}

std::optional<MotionFrame> HistoryView::rowInsertion(const rt::Uuid& id) const {
    // No row, no height to insert: an entry that is not listed has no motion.
    const auto row = parts_->model->rowOf(id);
    if (!row) return std::nullopt;
    // The height comes from the row as the list has laid it out.
    const double height = parts_->list->visualRect(parts_->model->index(*row)).height();
    return parts_->rowTransitions.insertion(id, height, clock_->now());
}

void HistoryView::rowsShown(int lastVisibleRow) {
    // A negative row means none is visible. It has to be caught before the cast, which would turn
    // -1 into a huge number.
    if (lastVisibleRow < 0) return;
    if (requestsNextPage(static_cast<std::size_t>(lastVisibleRow), filtered_.size(),
                         state_.hasMoreItems) &&
        !state_.isLoadingMore && !state_.isLoading && !pageRequested_) {
        // Covers the time between sending the request and the state that reports the loading;
        // without it each scroll in between would ask again. Set before the send in case a render
        // during it comes back here. render clears it once the page has arrived or the load has
        // ended.
        pageRequested_ = true;
        send_(Feature::loadMoreItems{});
    }
}

// Switches the view's option and brings the feature's favourites flag and filter in line with it,
// sending only what differs.
void HistoryView::setFilterOption(FilterOption option) {
    if (option == filterOption_) return;
    // Set before the sends, so a render during them already filters by the new option.
    filterOption_ = option;
    if (needsFavoritesToggle(option, state_.showFavoritesOnly)) send_(Feature::toggleFavoritesOnly{});
    // The period chips narrow the store's query, so the list and its paging see every stored
    // entry of the period.
    auto filter = featureFilter(option, state_.filter);
    // An equal filter is not sent, which spares the store a needless query.
    if (!(filter == state_.filter)) send_(Feature::filterChanged{std::move(filter)});
    // The option is the view's own, so the list must follow even when nothing was sent.
    apply();
}

void HistoryView::toggleSelection(const rt::Uuid& id) {
    // erase returns how many it removed, so 0 means the entry was not selected and is added now.
    if (!selectedItems_.erase(id)) selectedItems_.insert(id);
    parts_->list->viewport()->update();
    applySelectionBar();
}

void HistoryView::deselectAll() {
    selectedItems_.clear();
    parts_->list->viewport()->update();
    applySelectionBar();
}

// The selected entries that the list shows, in list order. Ids hidden by a filter or a search stay
// in selectedItems_ and count again once their entries are listed.
std::vector<rt::Uuid> HistoryView::visibleSelection() const {
    std::vector<rt::Uuid> ids;
    for (auto i : filtered_)
        if (selectedItems_.contains(state_.items[i].id)) ids.push_back(state_.items[i].id);
    return ids;
}

ListArea HistoryView::listArea() const {
    // The same rule applyList uses to choose the page.
    return history_view::listArea(state_.isLoading, filtered_.size());
}

std::size_t HistoryView::listedCount() const {
    return filtered_.size();
}

HistoryListView& HistoryView::list() const {
    return *parts_->list;
}

QWidget* HistoryView::part(const char* objectName) const {
    // Looks through all descendants and gives null when none has the name.
    return findChild<QWidget*>(QString::fromLatin1(objectName));
}

QDialog* HistoryView::exportSheet() const {
    return parts_->exportSheet;
}
QDialog* HistoryView::statisticsSheet() const {
    return parts_->statisticsSheet;
}
QMessageBox* HistoryView::deleteConfirmation() const {
    return parts_->deleteConfirmation;
}
QMessageBox* HistoryView::retryAlert() const {
    return parts_->retryAlert;
}
QMessageBox* HistoryView::exportAlert() const {
    return parts_->exportAlert;
}
QMenu* HistoryView::rowMenu() const {
    return parts_->rowMenu;
}

void HistoryView::showExportSheet() {
    auto& p = *parts_;
    // One export sheet at a time; the pointer is cleared when the sheet finishes.
    if (p.exportSheet) return;
    p.exportSheet = sheet(this, 400, "exportSheet");
    auto* column = static_cast<QVBoxLayout*>(p.exportSheet->layout());
    column->addWidget(label(tr("Export History"), Theme::Typography::title()), 0, Qt::AlignHCenter);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(12);
    const std::pair<HistoryExportFormat, const char*> formats[] = {
        {HistoryExportFormat::json, "Export as JSON"},
        {HistoryExportFormat::plainText, "Export as Plain Text"}};
    for (const auto& [format, title] : formats) {
        auto* b = new GlassButton(tr(title), ButtonSize::regular, false);
        b->setObjectName(format == HistoryExportFormat::json ? "exportJSON" : "exportPlainText");
        b->setLeadingIcon(GlassButtonIcon{
            format == HistoryExportFormat::json ? NucleoIcon::gears : NucleoIcon::textInput,
            Theme::System::label(), 14, 4});
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(b, &QAbstractButton::clicked, this, [this, format = format] { exportHistory(format); });
        buttons->addWidget(b);
    }
    column->addLayout(buttons);
    auto* cancel = new QPushButton(tr("Cancel"));
    cancel->setObjectName("exportCancel");
    cancel->setFlat(true);
    // reject ends in finished, so cancelling passes through the same clean-up as the other ways
    // out.
    connect(cancel, &QAbstractButton::clicked, p.exportSheet, &QDialog::reject);
    column->addWidget(cancel, 0, Qt::AlignHCenter);
    connect(p.exportSheet, &QDialog::finished, this, [this] { parts_->exportSheet = nullptr; });
    p.exportSheet->open();
}

void HistoryView::exportHistory(HistoryExportFormat format) {
    // The chips narrow the feature's query, which an export without ids takes whole; a
    // selection exports the selected entries the list shows.
    auto ids = visibleSelection();
    send_(Feature::exportItems{ids.empty() ? std::nullopt : std::optional(std::move(ids)), format});
    // Taken out of parts_ before closing, so nothing finds the pointer while the sheet is on its
    // way to being deleted.
    if (auto* d = std::exchange(parts_->exportSheet, nullptr)) d->close();
}

// Opens the sheet at once with its title and "Close" and lets the rows follow when the count
// replies.
void HistoryView::showStatistics() {
    auto& p = *parts_;
    if (p.statisticsSheet) return;
    p.statisticsSheet = sheet(this, 420, "statisticsSheet");
    auto* column = static_cast<QVBoxLayout*>(p.statisticsSheet->layout());
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addStretch();
    header->addWidget(new NucleoIconView(NucleoIcon::chart, Theme::Colors::accent(), 24));
    auto* title = label(tr("Statistics"), Theme::Typography::title());
    header->addWidget(title);
    header->addStretch();
    column->addLayout(header);
    auto* close = new GlassButton(tr("Close"), ButtonSize::regular, false);
    close->setObjectName("statisticsClose");
    connect(close, &QAbstractButton::clicked, p.statisticsSheet, &QDialog::accept);
    column->addWidget(close, 0, Qt::AlignHCenter);
    // Closing drops the count's handle as well, so the store is not read on for a sheet that is
    // gone.
    connect(p.statisticsSheet, &QDialog::finished, this, [this] {
        parts_->statisticsSheet = nullptr;
        parts_->statisticsCount.reset();
    });
    // Opened before the count starts, so a reply that comes at once already finds the sheet.
    p.statisticsSheet->open();
    // The count of a long history takes a while: the rows come when it replies.
    if (env_.statistics) {
        p.statisticsCount = env_.statistics(
            [this, alive = std::weak_ptr<int>(alive_)](std::optional<HistoryStatistics> stats) {
                // The window's own life is tested first, because the other tests reach through it.
                // Without statistics, as for an empty store, the sheet keeps only its title and
                // button.
                if (alive.expired() || !parts_->statisticsSheet || !stats) return;
                showStatisticsRows(*stats);
            });
    }
}

// Needs an open statistics sheet, which the caller has tested.
void HistoryView::showStatisticsRows(const HistoryStatistics& stats) {
    auto* column = static_cast<QVBoxLayout*>(parts_->statisticsSheet->layout());
    auto* card = new StatisticsCard;
    card->setObjectName("statisticsCard");
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 8, 0, 8);
    rows->setSpacing(0);
    const auto all = statRows(stats);
    // Each row fades, grows and rises into place after its own delay, once.
    auto entrances = std::make_shared<std::vector<AppearAnimation>>();
    for (const auto& r : all) {
        // The vector is filled completely before the first effect reads it by index. All effects
        // and the ticker share it, so it lives as long as the last of them.
        entrances->push_back(statRowEntrance(r.delay));
        entrances->back().appear(clock_->now());
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) rows->addWidget(divider());
        auto* row = new QWidget;
        row->setObjectName("statRow");
        // Takes the clock and the entrances by value, not the window, so it depends on nothing the
        // sheet could outlive.
        row->setGraphicsEffect(new MotionEffect(
            [clock = clock_, entrances, i] { return (*entrances)[i].frame(clock->now()); }, row));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 8, 12, 8);
        line->setSpacing(8);
        const auto color = all[i].yellow
                               ? core::DynamicColor(core::Rgba{1.0, 0.8, 0.0, 1})
                               : Theme::System::secondaryLabel();
        auto* icon = new NucleoIconView(all[i].icon, color, 18);
        icon->setFixedWidth(24);
        line->addWidget(icon);
        line->addWidget(label(qs(all[i].label), Theme::Typography::body(), true));
        line->addStretch();
        auto* value = label(qs(all[i].value), Theme::Typography::body(QFont::DemiBold));
        value->setObjectName(QString::fromStdString("stat:" + all[i].label));
        line->addWidget(value);
        rows->addWidget(row);
    }
    // Goes in front of the last item, the "Close" button: with the title and the button in place
    // the count is 2, so the card lands at index 1.
    column->insertWidget(column->count() - 1, card);
    // Belongs to the card and goes with it when the sheet is deleted.
    auto* ticker = new RepaintTicker(card, [clock = clock_, entrances] {
        return std::any_of(entrances->begin(), entrances->end(),
                           [&](const AppearAnimation& e) { return !e.isSettled(clock->now()); });
    });
    ticker->kick();
}

void HistoryView::confirmDeleteSelected() {
    auto& p = *parts_;
    // Nothing to ask without a selection, or while the question is already open.
    if (p.deleteConfirmation || selectedItems_.empty()) return;
    // Only what the user sees is deleted: selected entries hidden by the filter or search stay.
    const auto visible = visibleSelection();
    // With five entries selected and three of them listed, the question is "Delete 3 items?" and
    // the note speaks of 2.
    const auto hidden = selectedItems_.size() - visible.size();
    const QString text = visible.size() == 1 ? tr("Delete 1 item?")
                                             : tr("Delete %1 items?").arg(visible.size());
    p.deleteConfirmation = new QMessageBox(QMessageBox::Warning, tr("Delete Confirmation"), text,
                                           QMessageBox::NoButton, this);
    p.deleteConfirmation->setObjectName("deleteConfirmation");
    takeAppearance(p.deleteConfirmation);
    if (hidden > 0)
        p.deleteConfirmation->setInformativeText(
            tr("%1 selected items hidden by the filter or search are kept.").arg(hidden));
    p.deleteConfirmation->addButton(QMessageBox::Cancel);
    auto* del = p.deleteConfirmation->addButton(tr("Delete"), QMessageBox::DestructiveRole);
    del->setObjectName("confirmDelete");
    // With every selected entry hidden the question still opens, to explain why, but there is
    // nothing to delete.
    del->setEnabled(!visible.empty());
    answerReturnWithCancel(*p.deleteConfirmation);
    p.deleteConfirmation->setAttribute(Qt::WA_DeleteOnClose);
    // Buttons are told apart by pointer, so the translated title plays no part.
    connect(p.deleteConfirmation, &QMessageBox::buttonClicked, this, [this, del](QAbstractButton* b) {
        if (b == del) deleteSelectedItems();
    });
    connect(p.deleteConfirmation, &QDialog::finished, this,
            [this] { parts_->deleteConfirmation = nullptr; });
    p.deleteConfirmation->open();
}

void HistoryView::deleteSelectedItems() {
    // Taken anew on confirmation, so it follows the list as it is now rather than as it was when
    // the question opened.
    auto ids = visibleSelection();
    if (!ids.empty()) send_(Feature::deleteItems{std::move(ids)});
    // Clears the whole selection: hidden entries stay in the store but are no longer selected.
    selectedItems_.clear();
    applySelectionBar();
    parts_->list->viewport()->update();
}

// Carries out a press on a row's control. Controls that send an action or repaint on their own
// return at once; those that break out of the switch change the row's height and have it laid out
// again at the end.
void HistoryView::activate(const Item& item, RowControl control, QPoint at) {
    using K = RowControl::Kind;
    auto& l = local(item.id);
    switch (control.kind) {
        case K::checkbox: toggleSelection(item.id); return;
        case K::action: {
            // An index means something only within the row's model, so the model is built again
            // here from the present state, which may have moved on since the row was drawn.
            const auto model = rowModel(item, rowInputs(state_, item, selectedItems_), l);
            // A negative index becomes a huge number in the cast and fails the bounds test below
            // with the others.
            const auto i = static_cast<std::size_t>(control.index);
            if (i < model.actions.size()) pressAction(item, model.actions[i].kind);
            return;
        }
        case K::more: showRowMenu(item, at, false); return;
        case K::retrySpeakers: send_(Feature::retrySpeakerLabeling{item.id}); return;
        // Dragging the playhead arrives through the scrub callback, which also carries the
        // fraction.
        case K::scrub: return;
        case K::word: {
            // A word seeks to its start; on a paused recording it also resumes there.
            const auto words = rowModel(item, rowInputs(state_, item, selectedItems_), l).words;
            const auto i = static_cast<std::size_t>(control.index);
            if (i >= words.size()) return;
            // The seek goes first, so playback resumes at the word and not at the old position.
            send_(Feature::seekAudio{words[i].startTime});
            if (!state_.playbackState.isPlaying) send_(Feature::togglePlayback{});
            return;
        }
        case K::skipBack: send_(Feature::skipAudio{-5}); return;
        case K::skipForward: send_(Feature::skipAudio{5}); return;
        case K::playPause: send_(Feature::togglePlayback{}); return;
        case K::rate: {
            auto* menu = new QMenu(this);
            menu->setObjectName("rateMenu");
            menu->setAttribute(Qt::WA_DeleteOnClose);
            for (double rate : playbackRates) {
                auto* action = menu->addAction(qs(formatPlaybackRate(rate)));
                action->setCheckable(true);
                // An exact comparison: a rate chosen from this menu comes back as the same number.
                action->setChecked(state_.playbackState.playbackRate == rate);
                connect(action, &QAction::triggered, this, [this, rate] { send_(Feature::setPlaybackRate{rate}); });
            }
            // Kept in the row menu's place, so opening a row's menu closes this one first.
            parts_->rowMenu = menu;
            menu->popup(at);
            return;
        }
        case K::closePlayer:
            // The leaving panel is captured while it is still open; after the flag is cleared and
            // the row laid out again it would be gone.
            leavePlayer(*parts_->list, item.id, parts_->rowTransitions, clock_);
            parts_->ticker->kick();
            // Cleared before the audio is stopped, so render finds no open panel and does not
            // start a second leaving.
            l.isAudioPlayerExpanded = false;
            parts_->list->relayout(item.id);
            send_(Feature::stopAudio{});
            return;
        case K::tagRemove:
            // The tag list can have changed since the row was drawn, so the index is checked
            // before use.
            if (control.index >= 0 && static_cast<std::size_t>(control.index) < item.tags.size())
                send_(Feature::removeTag{item.id, item.tags[static_cast<std::size_t>(control.index)]});
            return;
        case K::expand: l.isExpanded = !l.isExpanded; break;
        case K::toggleOriginal: l.showingOriginal = !l.showingOriginal; break;
    }
    // Expanding a row or switching its text changes how much it shows.
    parts_->list->relayout(item.id);
}

// Follows the playhead under the pointer: each move seeks, and the release only ends the drag,
// since the last move has already sent its position.
void HistoryView::scrub(const Item& item, double fraction, bool released) {
    auto& l = local(item.id);
    if (released) {
        l.isDragging = false;
        // The playhead holds the target for a moment, until the player has caught up.
        if (env_.executor)
            env_.executor->postAfter(std::chrono::milliseconds(200),
                                     [this, alive = std::weak_ptr<int>(alive_), id = item.id] {
                                         // The window may be closed before the delay is over; this
                                         // test has to come before anything that touches it.
                                         if (alive.expired()) return;
                                         // Looked up by id again instead of keeping a reference to
                                         // the row's state across the delay.
                                         local(id).targetProgress.reset();
                                         parts_->list->viewport()->update();
                                     });
        parts_->list->viewport()->update();
        return;
    }
    l.isDragging = true;
    // Two values because they end at different times: the drag ends with the release, the target
    // is held a little longer.
    l.dragProgress = fraction;
    l.targetProgress = fraction;
    // The fraction is of the whole recording: 0.25 of a duration of 120 seeks to 30.
    send_(Feature::seekAudio{state_.playbackState.duration * fraction});
    parts_->list->viewport()->update();
}

void HistoryView::pressAction(const Item& item, ActionButton::Kind kind) {
    using K = ActionButton::Kind;
    auto& l = local(item.id);
    switch (kind) {
        case K::play:
            // The recording already loaded is paused or resumed; another one is started from its
            // entry.
            if (state_.playingItemId == item.id)
                send_(Feature::togglePlayback{});
            else
                send_(Feature::playAudio{item.id});
            // Opens the panel at the press, before the state reports the recording as playing.
            // playingItemChanged lays the row out once more when it does.
            if (!l.isAudioPlayerExpanded) {
                l.isAudioPlayerExpanded = true;
                parts_->list->relayout(item.id);
            }
            return;
        case K::copy: {
            if (env_.copyText) env_.copyText(item.text);
            // Shown at once and independent of the feature, which takes no part in copying.
            l.showCopiedFeedback = true;
            parts_->list->viewport()->update();
            // Every press ends its own confirmation 1.5 s later.
            if (env_.executor)
                env_.executor->postAfter(std::chrono::milliseconds(1500),
                                         [this, alive = std::weak_ptr<int>(alive_), id = item.id] {
                                             // As in scrub: first whether the window still exists,
                                             // then the row by its id.
                                             if (alive.expired()) return;
                                             local(id).showCopiedFeedback = false;
                                             parts_->list->viewport()->update();
                                         });
            return;
        }
        case K::retry: send_(Feature::retryTranscription{item.id}); return;
        // A running retry is shown in the button's place and does nothing when pressed.
        case K::retryProgress: return;
        case K::favorite: send_(Feature::toggleFavorite{item.id}); return;
    }
}

QDialog* HistoryView::tagSheet() const {
    return parts_->tagSheet;
}

void HistoryView::showTagSheet(const rt::Uuid& id) {
    auto& p = *parts_;
    // One tag sheet at a time; a second request does not change the entry it is for.
    if (p.tagSheet) return;
    p.tagSheet = sheet(this, 300, "tagSheet");
    auto* column = static_cast<QVBoxLayout*>(p.tagSheet->layout());
    column->addWidget(label(tr("Add Tag"), Theme::Typography::title()), 0, Qt::AlignHCenter);
    auto* field = new QLineEdit;
    field->setObjectName("tagName");
    field->setPlaceholderText(tr("Tag name"));
    column->addWidget(field);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch();
    auto* cancel = new QPushButton(tr("Cancel"));
    cancel->setObjectName("tagCancel");
    cancel->setFlat(true);
    // Keeps Cancel from becoming the default button when it has the focus, so Return stays with
    // "Add".
    cancel->setAutoDefault(false);
    auto* add = new QPushButton(tr("Add"));
    add->setObjectName("tagAdd");
    add->setDefault(true);
    add->setEnabled(false);
    buttons->addWidget(cancel);
    buttons->addWidget(add);
    buttons->addStretch();
    column->addLayout(buttons);
    // Shared by the button's enabling and the adding, so both judge the same text.
    const auto trimmedTag = [field] {
        // Spaces and tabs only: line breaks stay.
        auto text = field->text().toStdString();
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        // For "  work " the first kept character is at 2 and the last at 5, so 5 - 2 + 1 gives the
        // four of "work".
        return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    };
    // Blanks alone do not enable the button.
    connect(field, &QLineEdit::textChanged, add, [add, trimmedTag] { add->setEnabled(!trimmedTag().empty()); });
    // A copy of the pointer for the closures below, because the one in parts_ is cleared when the
    // sheet finishes.
    auto* dialog = p.tagSheet;
    const auto addTag = [this, id, dialog, trimmedTag] {
        const auto tag = trimmedTag();
        // Return in the field also comes here while the button is disabled, so the empty tag has
        // to be caught again.
        if (tag.empty()) return;
        send_(Feature::addTag{id, tag});
        dialog->accept();
    };
    connect(add, &QAbstractButton::clicked, this, addTag);
    connect(field, &QLineEdit::returnPressed, this, addTag);
    connect(cancel, &QAbstractButton::clicked, dialog, &QDialog::reject);
    connect(dialog, &QDialog::finished, this, [this] { parts_->tagSheet = nullptr; });
    dialog->open();
    // Puts the cursor in the field, so the tag can be typed at once.
    field->setFocus();
}

void HistoryView::openContextMenu(const rt::Uuid& id, QPoint at) {
    // Does nothing for an id that is not among the loaded entries.
    for (const auto& item : state_.items)
        if (item.id == id) return showRowMenu(item, at, true);
}

namespace {
void addEntries(QMenu& menu, const std::vector<MenuEntry>& entries,
                const std::function<void(const MenuEntry&)>& choose) {
    // Walks the entries in order and calls itself for a submenu. All levels share one callback, so
    // the chosen entry arrives the same way from any depth.
    for (const auto& e : entries) {
        if (e.kind == MenuEntry::Kind::separator) {
            menu.addSeparator();
            continue;
        }
        if (e.kind == MenuEntry::Kind::submenu) {
            addEntries(*menu.addMenu(qs(e.title)), e.children, choose);
            continue;
        }
        auto* action = menu.addAction(qs(e.title));
        if (e.icon)
            action->setIcon(nucleoQIcon(
                *e.icon, toQColor(e.kind == MenuEntry::Kind::remove ? Theme::System::red()
                                                                    : Theme::System::label())));
        action->setEnabled(e.enabled);
        // The entry is copied into the closure, since the list it comes from is gone by the time
        // the user chooses. The menu is the context, so the connections end with it.
        QObject::connect(action, &QAction::triggered, &menu, [choose, e] { choose(e); });
    }
}
}  // namespace

void HistoryView::showRowMenu(const Item& item, QPoint at, bool full) {
    auto& p = *parts_;
    // At most one row menu is open. Closing deletes it, and the QPointer does not go on naming a
    // deleted menu.
    if (p.rowMenu) p.rowMenu->close();
    p.rowMenu = new QMenu(this);
    p.rowMenu->setObjectName("rowMenu");
    p.rowMenu->setAttribute(Qt::WA_DeleteOnClose);
    takeAppearance(p.rowMenu);
    // Qualified, since the window's own rowMenu hides the function that builds the entries.
    const auto entries = history_view::rowMenu(item, rowInputs(state_, item, selectedItems_), local(item.id), full);
    // The entry is copied: the menu's choices use the values it was built from.
    addEntries(*p.rowMenu, entries, [this, item](const MenuEntry& e) { chooseMenuEntry(item, e); });
    // Returns at once; the choice comes later through the actions.
    p.rowMenu->popup(at);
}

// Carries out a menu choice on the copy of the entry the menu was built from, while playback and
// the row's local state are read as they are now.
void HistoryView::chooseMenuEntry(const Item& item, const MenuEntry& entry) {
    using K = MenuEntry::Kind;
    auto& l = local(item.id);
    // Worked out again because the row may have been switched between its texts since the menu
    // opened; without utterances the speaker copies do nothing.
    const auto speakers = speakerUtterances(item, l.showingOriginal);
    switch (entry.kind) {
        case K::play:
            // Decided by the present state, not by the title, which was fixed when the menu
            // opened.
            if (state_.playingItemId == item.id && state_.playbackState.isPlaying) {
                send_(Feature::togglePlayback{});
                return;
            }
            send_(Feature::playAudio{item.id});
            l.isAudioPlayerExpanded = true;
            // The open player makes the row taller, so it has to be measured again.
            parts_->list->relayout(item.id);
            return;
        case K::copyText:
            if (env_.copyText) env_.copyText(item.text);
            return;
        case K::copyWithSpeakers:
            if (speakers && env_.copyText) env_.copyText(copyWithSpeakersText(*speakers));
            return;
        case K::copySpeakerOnly:
            if (speakers && env_.copyText) env_.copyText(copySpeakerOnlyText(*speakers, entry.speakerId));
            return;
        case K::retrySpeakers: send_(Feature::retrySpeakerLabeling{item.id}); return;
        case K::favorite: send_(Feature::toggleFavorite{item.id}); return;
        case K::retryTranscription: send_(Feature::retryTranscription{item.id}); return;
        case K::addTag: showTagSheet(item.id); return;
        case K::exportText: exportTranscription(item, false); return;
        case K::exportWithSpeakers: exportTranscription(item, true); return;
        case K::viewDiagnostics: showDiagnosticsSheet(item.id); return;
        case K::exportDiagnostics: exportDiagnostics(item); return;
        case K::copyDiagnostics: copyDiagnostics(item); return;
        // The row's delete asks no confirmation.
        case K::remove: send_(Feature::deleteItem{item.id}); return;
        case K::separator:
        case K::submenu: return;
    }
}

void HistoryView::exportTranscription(const Item& item, bool includeSpeakers) {
    if (!env_.chooseSaveFile) return;
    const auto path = env_.chooseSaveFile(
        proposedFileName("transcription-", abbreviatedDate(item.timestamp), ".txt"),
        "Plain text (*.txt)");
    // No path means the user cancelled, and nothing is written.
    if (!path) return;
    // Uses the text on screen now, so an entry switched to its original exports the original.
    const auto text = transcriptionExportText(item, local(item.id).showingOriginal, includeSpeakers,
                                              numericDateTime(item.timestamp));
    // The write returns a message only when it fails. It is reported through the environment at
    // once, not through the feature's error, which serves the export of the whole list.
    if (auto error = writeTextAtomically(*path, text); error && env_.alert)
        env_.alert("Export Failed", *error);
}

void HistoryView::exportDiagnostics(const Item& item) {
    // Built before the user is asked for a file, so nobody picks a name for an entry without
    // diagnostics to write.
    const auto json = diagnosticsJson(item);
    if (!json || !env_.chooseSaveFile) return;
    const auto path = env_.chooseSaveFile(
        proposedFileName("diagnostics-", abbreviatedDate(item.timestamp), ".json"), "JSON (*.json)");
    if (!path) return;
    if (auto error = writeTextAtomically(*path, *json); error && env_.alert)
        env_.alert("Export Failed", *error);
}

void HistoryView::copyDiagnostics(const Item& item) {
    if (auto json = diagnosticsJson(item); json && env_.copyText) env_.copyText(*json);
}

QDialog* HistoryView::diagnosticsSheet() const {
    return parts_->diagnosticsSheet;
}

void HistoryView::showDiagnosticsSheet(const rt::Uuid& id) {
    auto& p = *parts_;
    if (p.diagnosticsSheet) return;
    // The entry may have left the list since its menu was opened; then no sheet opens.
    const auto it = std::find_if(state_.items.begin(), state_.items.end(),
                                 [&](const Item& i) { return i.id == id; });
    if (it == state_.items.end()) return;
    // The sheet's export and copy act on the entry as it is when they are chosen.
    const auto current = [this, id]() -> const Item* {
        // Searched by id on each use, because render replaces the items and a pointer kept from
        // before would be left dangling. Null when the entry is gone, and the sheet's actions then
        // do nothing.
        for (const auto& i : state_.items)
            if (i.id == id) return &i;
        return nullptr;
    };
    // Lets render find the entry whose changes the open sheet has to follow.
    p.diagnosticsItemId = id;
    p.diagnosticsSheet = new DiagnosticsSheet(
        *it,
        {.exportToFile = [this, current] { if (auto* i = current()) exportDiagnostics(*i); },
         .copyToClipboard = [this, current] { if (auto* i = current()) copyDiagnostics(*i); }},
        this);
    connect(p.diagnosticsSheet, &QDialog::finished, this, [this] { parts_->diagnosticsSheet = nullptr; });
    p.diagnosticsSheet->open();
}

// Closes the panels of rows that are not playing and lays out each row whose panel was open. With
// nothing playing, all panels close.
void HistoryView::playingItemChanged(const std::optional<rt::Uuid>& now) {
    for (auto& [id, l] : locals_) {
        if (!l.isAudioPlayerExpanded) continue;
        // The others close their player; the row whose player opened before its recording
        // started grows by the player (and its words) only now.
        if (now != id) l.isAudioPlayerExpanded = false;
        parts_->list->relayout(id);
    }
}

bool HistoryView::handleSpace() {
    // The space belongs to the search text, so it is left to the field.
    if (isSearchFocused_) return false;
    if (state_.playingItemId) send_(Feature::togglePlayback{});
    // Counts as handled even with nothing loaded, so the key has the same owner whether or not a
    // recording is there.
    return true;
}

void HistoryView::paintEvent(QPaintEvent*) {
    // Primary texts take the window's text colour; secondary ones carry their token.
    followAppearance(*this, drawnIn_, [this] {
        // Starts from the present palette, so the roles not named here keep their colours.
        auto pal = palette();
        pal.setColor(QPalette::WindowText, toQColor(Theme::System::label()));
        pal.setColor(QPalette::Text, toQColor(Theme::System::label()));
        setPalette(pal);
    });
}

void HistoryView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // A spontaneous show comes from the window system, as when a minimised window is restored; it
    // is not a new appearance and sends nothing.
    if (!e->spontaneous()) send_(Feature::onAppear{});
}

void HistoryView::closeEvent(QCloseEvent* e) {
    // The base class goes first, because the event tells only afterwards whether the close was
    // accepted.
    QWidget::closeEvent(e);
    // The window holds the recording's only controls: a recording left playing behind a closed
    // window could not be stopped, and the reopened window would show it loaded.
    if (e->isAccepted() && state_.playingItemId) send_(Feature::stopAudio{});
}

void HistoryView::keyPressEvent(QKeyEvent* e) {
    // Accepting stops the key from travelling on to a parent. A space that was not handled goes
    // the usual way with the other keys.
    if (e->key() == Qt::Key_Space && handleSpace()) return e->accept();
    QWidget::keyPressEvent(e);
}

}  // namespace velto

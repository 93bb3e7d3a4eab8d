/*
 * Turns an entry's stored diagnostics text into the lines of a sheet and shows them in a modal
 * dialog. The stored text is decoded to a report, the report becomes a model of ready-made
 * strings, and the widgets are built from that model alone, so wording and limits can be checked
 * without a window. The dialog's column has five places: space, header, body, footer, space. Its
 * constructor must fill them all before setItem runs, because setItem finds the body and the two
 * spaces by their index and swaps or stretches them.
 */
#include "Velto/Windows/History/HistoryDiagnostics.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/GlassButton.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/Windows/History/HistoryQt.h"
#include "runtime/Text.h"

namespace velto::history_view {

using core::NucleoIcon;

std::optional<StreamingDiagnostics> diagnosticsOf(const Item& item) {
    if (!item.diagnosticsData) return std::nullopt;
    // Parsing and conversion share one try, so broken JSON and well-formed JSON of the wrong shape
    // end the same way for the caller.
    try {
        return StreamingDiagnostics::fromJson(rt::json::parse(*item.diagnosticsData));
    } catch (const std::exception&) {
        return std::nullopt;  // stored data that does not read shows as no report
    }
}

// Goes through the decoded report instead of handing out the stored text, so data the sheet cannot
// show is not exported either.
std::optional<std::string> diagnosticsJson(const Item& item) {
    const auto report = diagnosticsOf(item);
    return report ? StreamingDiagnostics::prettyJSONData(*report) : std::nullopt;
}

std::string diagnosticsEventTime(std::int64_t tMs) {
    // The cast comes before the division to keep the fraction: 61230 ms gives 61.23 and "61.23s",
    // where integer division would leave 61.
    return rt::text::fixedText(static_cast<double>(tMs) / 1000.0, 2) + "s";
}

DiagnosticsSheetModel diagnosticsSheetModel(const StreamingDiagnostics& r) {
    DiagnosticsSheetModel m;
    m.session = {{"Provider", r.provider},
                 {"Model", r.modelId},
                 {"Sample Rate", std::to_string(r.sampleRate) + " Hz"},
                 {"Language", r.language},
                 {"Streaming", r.useStreaming ? "Yes" : "No"}};
    const auto& c = r.counters;
    m.performance = {{"Audio Buffers", std::to_string(c.audioBufferCount)},
                     {"Partial Updates", std::to_string(c.partialUpdates)},
                     {"Final Updates", std::to_string(c.finalUpdates)}};
    // The two failure counters get a line only above zero, and the third value sets the highlight
    // that lineRow turns into orange.
    if (c.audioBufferCopyFailures > 0)
        m.performance.push_back({"Buffer Failures", std::to_string(c.audioBufferCopyFailures), true});
    if (c.bufferedChunksDropped > 0)
        m.performance.push_back({"Chunks Dropped", std::to_string(c.bufferedChunksDropped), true});
    // The title counts the whole log while the loop below stops at the limit: 23 events give
    // "Events (23)", 20 lines and "... and 3 more events".
    m.eventsTitle = "Events (" + std::to_string(r.events.size()) + ")";
    for (std::size_t i = 0; i < r.events.size() && i < diagnosticsEventLimit; ++i)
        m.events.push_back({diagnosticsEventTime(r.events[i].tMs), r.events[i].name, r.events[i].detail});
    // With exactly 20 events there is no such line. The strict comparison also keeps the unsigned
    // subtraction from wrapping round.
    if (r.events.size() > diagnosticsEventLimit)
        m.moreEvents = "... and " + std::to_string(r.events.size() - diagnosticsEventLimit) + " more events";
    return m;
}

namespace {

// Text in a theme colour, which follows the appearance with the window's other token texts.
QLabel* tokenLabel(const QString& text, const QFont& font, const core::DynamicColor& color) {
    // Created without a parent; the layout it is added to gives it one. Plain text format matters
    // because some of the texts come from stored data: a "<b>" in an event name is shown as typed
    // instead of being read as markup.
    auto* l = new QLabel(text);
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);
    setTokenTextColor(l, color);
    return l;
}

// The style's size (the theme's styles are sized in pixels) in the monospaced system font.
QFont monospaced(const QFont& style) {
    // Works only for a style sized in pixels, since pixelSize() is -1 for a font set in points.
    return Theme::Typography::system(style.pixelSize(), QFont::Normal, true);
}

// One line of text cut with an ellipsis at the width it is given.
class ElidedText : public QWidget {
public:
    ElidedText(QString text, QFont font, const core::DynamicColor& color)
        : text_(std::move(text)), color_(color) {
        setFont(font);
        // The ignored width policy lets the layout give the text whatever is left of the row, so a
        // long detail is cut and cannot push the row wider than the sheet.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumWidth(0);
        setObjectName("diagnosticsDetail");
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        return {fm.horizontalAdvance(text_), fm.height()};
    }
    // Cut anew from the current width at each call, so a resize needs no bookkeeping and a caller
    // gets the same text that is painted.
    QString shownText() const { return QFontMetrics(font()).elidedText(text_, Qt::ElideRight, width()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(toQColor(color_));
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
    }

private:
    QString text_;
    // Held by reference and resolved at each paint, so the colour object must outlive the widget.
    const core::DynamicColor& color_;
};

// A section's box: the ultra-thin material in a rounded rectangle of radius 8.
class SectionBox : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The material alone would vanish on the sheet's own background: a faint fill marks it.
        const auto shape = painting::roundedRect(QRectF(rect()), 8);
        p.fillPath(shape, toQColor(Theme::Materials::ultraThin()));
        p.fillPath(shape, toQColor(Theme::Colors::subtleFill()));
    }
};

// The header's close icon: no chrome.
class CloseIcon : public QAbstractButton {
public:
    CloseIcon() {
        setObjectName("diagnosticsCloseIcon");
        setCursor(Qt::PointingHandCursor);
        // Neither a click nor Tab gives the icon the keyboard focus, so it does not take it from
        // another control.
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(16, 16);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintNucleoIcon(p, NucleoIcon::circleXmark, toQColor(Theme::System::secondaryLabel()), QRectF(rect()), 16);
    }
};

// The footer's Export menu label: download icon, "Export" and a small chevron on glass.
class ExportMenuButton : public QAbstractButton {
public:
    ExportMenuButton() {
        setObjectName("diagnosticsExport");
        // Measuring and painting both read this text, so the button's width follows it.
        setText(QStringLiteral("Export"));
        setCursor(Qt::PointingHandCursor);
    }
    // Rounded up to whole pixels so the content still fits: a title 40 wide needs 14 + 4 + 40 + 4
    // + 10 = 72, plus the padding on both sides.
    QSize sizeHint() const override {
        const auto m = glassButtonMetrics(ButtonSize::regular);
        const double w = contentWidth(m.font) + 2 * m.horizontalPadding;
        return {static_cast<int>(std::ceil(w)),
                static_cast<int>(std::ceil(QFontMetricsF(m.font).height() + 2 * m.verticalPadding))};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        // An empty title makes this draw the button's background only; icon, title and chevron are
        // placed on it below.
        GlassButton::paint(p, r, QString(), ButtonSize::regular, false, isDown(), isEnabled());
        const auto m = glassButtonMetrics(ButtonSize::regular);
        const double textWidth = QFontMetricsF(m.font).horizontalAdvance(text());
        // Starts half the content's width left of the centre. The steps that follow (18, then the
        // title's width and 4, then the chevron's 10) must add up to contentWidth, or the group
        // sits off centre.
        double x = r.center().x() - contentWidth(m.font) / 2;
        const double cy = r.center().y();
        paintNucleoIcon(p, NucleoIcon::download, toQColor(Theme::System::label()), QRectF(x, cy - 7, 14, 14), 14);
        x += 18;
        p.setFont(m.font);
        p.setPen(toQColor(Theme::System::label()));
        p.drawText(QRectF(x, r.top(), textWidth + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        x += textWidth + 4;
        paintNucleoIcon(p, NucleoIcon::chevronDown, toQColor(Theme::System::secondaryLabel()), QRectF(x, cy - 5, 10, 10), 10);
    }

private:
    // Icon, gap, title, gap, chevron.
    double contentWidth(const QFont& font) const {
        return 14 + 4 + QFontMetricsF(font).horizontalAdvance(text()) + 4 + 10;
    }
};

// Returns the whole section and hands back, through `lines`, the layout inside its box. The caller
// adds its rows there, and a later call points the same variable at the next section's box.
QWidget* section(const QString& title, QVBoxLayout*& lines) {
    auto* s = new QWidget;
    auto* column = new QVBoxLayout(s);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(tokenLabel(title, Theme::Typography::headline(), Theme::System::secondaryLabel()));
    auto* box = new SectionBox;
    lines = new QVBoxLayout(box);
    lines->setContentsMargins(8, 8, 8, 8);
    lines->setSpacing(2);
    column->addWidget(box);
    return s;
}

QWidget* lineRow(const DiagnosticsLine& line) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(tokenLabel(qs(line.label), Theme::Typography::caption(), Theme::System::secondaryLabel()));
    h->addStretch();
    auto* value = tokenLabel(qs(line.value), monospaced(Theme::Typography::caption()),
                             line.highlight ? Theme::System::orange() : Theme::System::label());
    // The name carries the label, so a value can be found on its own, for example as
    // "diagnostics:Provider".
    value->setObjectName(qs("diagnostics:" + line.label));
    h->addWidget(value);
    return row;
}

QWidget* eventRow(const DiagnosticsEventLine& e) {
    auto* row = new QWidget;
    row->setObjectName("diagnosticsEvent");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    const QFont mono = monospaced(Theme::Typography::caption());
    auto* time = tokenLabel(qs(e.time), mono, Theme::System::secondaryLabel());
    // One width for the time in each event row, so the names after it line up in a column.
    time->setFixedWidth(70);
    time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    h->addWidget(time);
    h->addWidget(tokenLabel(qs(e.name), mono, Theme::System::label()));
    // The detail takes the rest of the row. Without one a stretch takes it instead, so the name
    // stays at the left beside its time.
    if (e.detail)
        h->addWidget(new ElidedText(qs(*e.detail), monospaced(Theme::Typography::caption2()),
                                    Theme::System::tertiaryLabel()), 1);
    else
        h->addStretch(1);
    return row;
}

}  // namespace

// Builds the parts that stay for the sheet's lifetime; the body is left to setItem.
DiagnosticsSheet::DiagnosticsSheet(const Item& item, Actions actions, QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)) {
    makeModalSheet(*this, "diagnosticsSheet");
    setFixedSize(sheetWidth, sheetHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    QFont titleFont = Theme::Typography::title();
    titleFont.setWeight(QFont::DemiBold);
    header->addWidget(tokenLabel(tr("Session Diagnostics"), titleFont, Theme::System::label()));
    header->addStretch();
    auto* closeIcon = new CloseIcon;
    connect(closeIcon, &QAbstractButton::clicked, this, &QDialog::reject);
    header->addWidget(closeIcon);

    // Top space, header, body, footer, bottom space: without a report the spaces take the
    // height, so header, message and footer sit together in the middle.
    column->addStretch();
    column->addLayout(header);
    // An empty widget holds place 2 until setItem replaces it.
    column->addWidget(new QWidget);
    column->addWidget(buildFooter());
    column->addStretch();
    // Must come last: it needs the layout and all five places in it.
    setItem(item);
}

void DiagnosticsSheet::setItem(const Item& item) {
    // The check of body_ lets the first call through even for an entry without data, whose empty
    // value equals the initial shownData_. Later calls with the same data return here, which keeps
    // the report's scroll position.
    if (body_ && item.diagnosticsData == shownData_) return;
    shownData_ = item.diagnosticsData;
    auto* column = static_cast<QVBoxLayout*>(layout());
    // Decoded afresh each time the content is built.
    const auto report = diagnosticsOf(item);
    QWidget* body = nullptr;
    if (report) {
        body = buildReport(*report);
    } else {
        auto* none = tokenLabel(tr("No diagnostics available"), Theme::Typography::body(),
                                Theme::System::secondaryLabel());
        none->setObjectName("diagnosticsNone");
        none->setAlignment(Qt::AlignCenter);
        body = none;
    }
    // Place 2 holds the constructor's empty widget the first time and the previous body after
    // that.
    auto* old = column->itemAt(2)->widget();
    // replaceWidget hands back the old layout item, which is then the caller's to delete. The old
    // widget is not deleted with it and goes separately.
    delete column->replaceWidget(old, body);
    delete old;  // never one of its own handlers: the window calls this when it renders
    body_ = body;
    // A report takes all the spare height and scrolls within it; the message takes none, so the
    // two outer spaces share the height equally.
    column->setStretch(0, report ? 0 : 1);
    column->setStretch(2, report ? 1 : 0);
    column->setStretch(4, report ? 0 : 1);
}

void DiagnosticsSheet::paintEvent(QPaintEvent*) {
    followAppearance(*this, drawnIn_);
    QPainter p(this);
    p.fillRect(rect(), toQColor(Theme::System::windowBackground()));
}

QWidget* DiagnosticsSheet::buildReport(const StreamingDiagnostics& report) {
    const auto m = diagnosticsSheetModel(report);
    auto* scroll = new QScrollArea;
    scroll->setObjectName("diagnosticsReport");
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so rows fill it and event details are cut to fit.
    // That is why no horizontal scroll bar is needed.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    // Set anew by each call to section, so a section's rows must be added before the next section
    // is made.
    QVBoxLayout* lines = nullptr;
    stack->addWidget(section(tr("Session"), lines));
    for (const auto& line : m.session) lines->addWidget(lineRow(line));
    stack->addWidget(section(tr("Performance"), lines));
    for (const auto& line : m.performance) lines->addWidget(lineRow(line));
    auto* events = section(qs(m.eventsTitle), lines);
    events->setObjectName("diagnosticsEvents");
    stack->addWidget(events);
    for (const auto& e : m.events) lines->addWidget(eventRow(e));
    if (m.moreEvents) {
        auto* more = tokenLabel(qs(*m.moreEvents), Theme::Typography::caption(), Theme::System::tertiaryLabel());
        more->setObjectName("diagnosticsMoreEvents");
        lines->addWidget(more);
    }
    // Keeps a short report at the top instead of spreading its sections over the height.
    stack->addStretch(1);
    // Has to come before the background is switched off below, since setWidget itself switches the
    // content's background on.
    scroll->setWidget(content);
    // The scroll area fills its content with the application's palette: the sheet shows through.
    content->setAutoFillBackground(false);
    return scroll;
}

QWidget* DiagnosticsSheet::buildFooter() {
    auto* footer = new QWidget;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 0, 0);
    auto* exportButton = new ExportMenuButton;
    // The menu belongs to the dialog, and the footer is built once, so it lives as long as the
    // button that opens it.
    auto* menu = new QMenu(this);
    menu->setObjectName("diagnosticsExportMenu");
    auto* toFile = menu->addAction(QIcon::fromTheme(QStringLiteral("document-save")), tr("Export to File"));
    auto* toClipboard = menu->addAction(QIcon::fromTheme(QStringLiteral("edit-copy")), tr("Copy to Clipboard"));
    // Both leave the sheet open.
    connect(toFile, &QAction::triggered, this, [this] {
        // Either action may be left empty by the caller; calling an empty std::function would
        // throw.
        if (actions_.exportToFile) actions_.exportToFile();
    });
    connect(toClipboard, &QAction::triggered, this, [this] {
        if (actions_.copyToClipboard) actions_.copyToClipboard();
    });
    // popup returns at once instead of waiting for a choice; the menu opens at the button's lower
    // left corner.
    connect(exportButton, &QAbstractButton::clicked, this, [exportButton, menu] {
        menu->popup(exportButton->mapToGlobal(QPoint(0, exportButton->height())));
    });
    row->addWidget(exportButton);
    row->addStretch();
    auto* close = new GlassButton(tr("Close"), ButtonSize::regular, true);
    close->setObjectName("diagnosticsClose");
    connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
    row->addWidget(close);
    return footer;
}

}  // namespace velto::history_view

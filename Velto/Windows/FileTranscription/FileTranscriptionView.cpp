#include "Velto/Windows/FileTranscription/FileTranscriptionView.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOption>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/BaseWaveform.h"
#include "Velto/DesignSystem/GlassButton.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/Windows/Settings/ElidedLabel.h"

namespace velto {

using Feature = FileTranscriptionFeature;
using core::NucleoIcon;

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Secondary labels carry their token, which follows the appearance (see
// FileTranscriptionView::followAppearance).
QLabel* label(const QString& text, const QFont& font, bool secondary = false) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);  // file names, transcripts and errors: never markup
    l->setFont(font);
    if (secondary) setTokenTextColor(l, Theme::System::secondaryLabel());
    return l;
}

// The column that fills a section's widget, headed by its title.
QVBoxLayout* titledColumn(QWidget* section, int spacing, const QString& title) {
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    column->addWidget(label(title, Theme::Typography::headline()));
    return column;
}

// The card treatment: material, optional tint, glare, inner border.
class Card : public QWidget {
public:
    double radius = 12;
    double intensity = 0.4;
    std::optional<core::DynamicColor> tint;
    core::DynamicColor border = core::DynamicColor{core::Rgba{1, 1, 1, 0.1}, core::Rgba{1, 1, 1, 0.1}};
    double borderWidth = 0.5;

    explicit Card(QWidget* parent = nullptr) : QWidget(parent) {
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(12, 12, 12, 12);
        l->setSpacing(12);
    }
    QHBoxLayout* row() { return static_cast<QHBoxLayout*>(layout()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(r, radius, radius);
        p.fillPath(shape, toQColor(Theme::Materials::ultraThin()));
        if (tint) p.fillPath(shape, toQColor(*tint));
        paintSpecularHighlight(p, r, radius, intensity);
        p.setPen(QPen(toQColor(border), borderWidth * 2));
        p.setClipPath(shape);
        p.drawPath(shape);
    }
};

// The empty window's invitation: a dashed zone with the icon, the hint and four format chips.
// It is the window's button for the file picker: Tab reaches it, Space opens the picker, and a
// screen reader reads its two lines.
class DropZone : public QAbstractButton {
public:
    std::function<void()> onClick;
    bool highlighted = false;

    DropZone() {
        setFixedHeight(250);
        setFocusPolicy(Qt::StrongFocus);
        setText(tr("Drop audio file here"));
        setAccessibleDescription(tr("or click to browse"));
        connect(this, &QAbstractButton::clicked, this, [this] {
            if (onClick) onClick();
        });
    }

protected:
    void keyPressEvent(QKeyEvent* e) override {
        const bool plain = (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (plain && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) return click();
        QAbstractButton::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double scale = highlighted ? 1.02 : 1.0;
        QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.translate(r.center());
        p.scale(scale, scale);
        p.translate(-r.center());
        QPainterPath shape;
        shape.addRoundedRect(r, 16, 16);
        p.fillPath(shape, toQColor(Theme::Materials::ultraThin()));
        const auto accent = Theme::Colors::accent();
        if (highlighted) p.fillPath(shape, toQColor(accent.opacity(0.08)));
        QPen dash(highlighted ? toQColor(accent) : toQColor(Theme::System::secondaryLabel().opacity(0.3)),
                  2, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        dash.setDashPattern({4, 2});
        p.setPen(dash);
        p.drawPath(shape);
        paintSpecularHighlight(p, r, 16, highlighted ? 0.5 : 0.3);

        const double iconSize = 48 * (highlighted ? 1.1 : 1.0);
        auto secondary = toQColor(Theme::System::secondaryLabel());
        double y = r.center().y() - 70;
        paintNucleoIcon(p, NucleoIcon::waveformLines, highlighted ? toQColor(accent) : secondary,
                        QRectF(r.center().x() - iconSize / 2, y, iconSize, iconSize), iconSize);
        y += 48 + 12;
        p.setPen(toQColor(Theme::System::label()));
        p.setFont(Theme::Typography::headline());
        p.drawText(QRectF(r.left(), y, r.width(), 22), Qt::AlignCenter, tr("Drop audio file here"));
        y += 22 + 4;
        p.setPen(secondary);
        p.setFont(Theme::Typography::caption());
        p.drawText(QRectF(r.left(), y, r.width(), 16), Qt::AlignCenter, tr("or click to browse"));
        y += 16 + 12;
        p.setFont(Theme::Typography::caption2());
        QFontMetricsF fm(p.font());
        const QStringList chips{"WAV", "MP3", "M4A", "FLAC"};
        double total = -8;
        for (const auto& c : chips) total += fm.horizontalAdvance(c) + 16 + 8;
        double x = r.center().x() - total / 2;
        for (const auto& c : chips) {
            QRectF chip(x, y, fm.horizontalAdvance(c) + 16, fm.height() + 4);
            QPainterPath capsule;
            capsule.addRoundedRect(chip, chip.height() / 2, chip.height() / 2);
            p.fillPath(capsule, toQColor(Theme::Materials::ultraThin()));
            p.setPen(QPen(QColor(255, 255, 255, 26), 0.5));
            p.drawPath(capsule);
            p.setPen(toQColor(Theme::System::label()));
            p.drawText(chip, Qt::AlignCenter, c);
            x += chip.width() + 8;
        }
    }
};

GlassButton* button(const QString& title) {
    return new GlassButton(title, ButtonSize::regular, false);
}

// The transcript, selectable. A label lays its whole text out again for every size question, and
// a layout pass asks several at one width: an hour's result (60 kB) took 0.2 s to show and
// 0.15 s for each new width, a day's (2 MB) 10 s. Its answers are kept until the text, the font
// or the style changes.
//
// A label also paints its whole document at every paint, the lines out of sight included, and
// shapes the one long paragraph again for it: a page of scrolling through 2 MB took 0.7 s. Once
// the label has laid its text out and painted it, later paints draw its layout themselves, only
// the lines in the painted area, and the layout keeps its shaped glyphs until it is laid out again
// (a new text, font, style or size). The document is the one of the label's text control, a child
// of the label; the control still takes the mouse and holds the selection.
class TranscriptLabel final : public QLabel {
public:
    TranscriptLabel() {
        setTextFormat(Qt::PlainText);  // a transcript is never markup
        setWordWrap(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    void setTranscript(const QString& text) {
        if (text == this->text()) return;
        forget();
        setText(text);
    }
    int heightForWidth(int width) const override {
        for (const auto& [w, h] : heights_)
            if (w == width) return h;
        keepGlyphs(false);
        const int height = QLabel::heightForWidth(width);
        if (heights_.size() == 4) heights_.erase(heights_.begin());
        heights_.emplace_back(width, height);
        return height;
    }
    QSize sizeHint() const override {
        if (!hint_) {
            keepGlyphs(false);
            hint_ = QLabel::sizeHint();
        }
        return *hint_;
    }
    QSize minimumSizeHint() const override {
        if (!minimumHint_) {
            keepGlyphs(false);
            minimumHint_ = QLabel::minimumSizeHint();
        }
        return *minimumHint_;
    }

protected:
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange ||
            event->type() == QEvent::StyleChange || event->type() == QEvent::ContentsRectChange ||
            event->type() == QEvent::LayoutDirectionChange)
            forget();
        QLabel::changeEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        // The label lays its text out again at its next paint.
        keepGlyphs(false);
        laidOut_ = false;
        QLabel::resizeEvent(event);
    }
    void paintEvent(QPaintEvent* event) override {
        QTextDocument* document = findChild<QTextDocument*>();
        if (!laidOut_ || !document) {
            keepGlyphs(false);
            QLabel::paintEvent(event);
            laidOut_ = document != nullptr;
            keepGlyphs(true);
            return;
        }
        // As the label draws it: at the contents' top left, centred in their height when
        // shorter, in the label's palette with its text in the foreground colour.
        QPainter painter(this);
        drawFrame(&painter);
        const QRect contents = contentsRect();
        QAbstractTextDocumentLayout* layout = document->documentLayout();
        const int shortBy = contents.height() - static_cast<int>(layout->documentSize().height());
        const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
        int top = contents.top();
        if (align & Qt::AlignVCenter)
            top += std::max(shortBy / 2, 0);
        else if (align & Qt::AlignBottom)
            top += std::max(shortBy, 0);
        const QRect area(contents.left(), top, contents.width(), contents.height());
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = QRectF(event->rect().intersected(area).translated(-area.topLeft()));
        if (context.clip.isEmpty()) return;
        QStyleOption option;
        option.initFrom(this);
        context.palette = option.palette;
        if (foregroundRole() != QPalette::Text && isEnabled())
            context.palette.setColor(QPalette::Text, context.palette.color(foregroundRole()));
        if (hasSelectedText()) {
            QAbstractTextDocumentLayout::Selection selection;
            selection.cursor = QTextCursor(document);
            selection.cursor.setPosition(selectionStart());
            selection.cursor.setPosition(selectionStart() + static_cast<int>(selectedText().size()),
                                         QTextCursor::KeepAnchor);
            const auto group = hasFocus() ? QPalette::Active : QPalette::Inactive;
            selection.format.setBackground(context.palette.brush(group, QPalette::Highlight));
            selection.format.setForeground(context.palette.brush(group, QPalette::HighlightedText));
            if (style()->styleHint(QStyle::SH_RichText_FullWidthSelection, &option, this))
                selection.format.setProperty(QTextFormat::FullWidthSelection, true);
            context.selections.append(selection);
        }
        painter.translate(area.topLeft());
        painter.setClipRect(QRect(QPoint(), area.size()));
        layout->draw(&painter, context);
        keepGlyphs(true);
    }

private:
    void forget() {
        heights_.clear();
        hint_.reset();
        minimumHint_.reset();
        keepGlyphs(false);
        laidOut_ = false;
    }
    // Whether the document's layouts keep their shaped glyphs after a paint. Off whenever the
    // label may lay the text out: a layout that keeps them holds the whole text's.
    void keepGlyphs(bool keep) const {
        if (keeping_ == keep) return;
        keeping_ = keep;
        if (auto* document = findChild<QTextDocument*>())
            for (QTextBlock b = document->begin(); b.isValid(); b = b.next())
                if (b.layout()) b.layout()->setCacheEnabled(keep);
    }
    mutable std::vector<std::pair<int, int>> heights_;
    mutable std::optional<QSize> hint_;
    mutable std::optional<QSize> minimumHint_;
    bool laidOut_ = false;  // the label has laid the text out for its text, font, style and size
    mutable bool keeping_ = false;
};

// The chosen file's name on one line, whatever it holds: a control character (a newline, a tab)
// shows as the replacement character, as bytes that are not UTF-8 do. Wider than the card, it
// loses its middle (ElidedLabel), so that its start and its extension stay in sight. A name of
// 255 bytes stretched the sections far past the window, with the Change and Transcribe buttons,
// and a newline made two lines of one name.
QString oneLine(QString name) {
    for (QChar& c : name)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph)
            c = QChar::ReplacementCharacter;
    return name;
}

}  // namespace

struct FileTranscriptionView::Parts {
    GlassButton* clear = nullptr;
    DropZone* dropZone = nullptr;
    QWidget* selected = nullptr;
    Card* fileCard = nullptr;
    ElidedLabel* fileName = nullptr;
    QLabel* fileFigures = nullptr;
    QProgressBar* loading = nullptr;
    QWidget* preview = nullptr;
    BaseWaveform* waveform = nullptr;
    std::array<Card*, 2> optionCards{};
    std::array<QLabel*, 2> optionTitles{};
    std::array<NucleoIconView*, 2> optionChecks{};
    GlassButton* transcribe = nullptr;
    QWidget* result = nullptr;
    TranscriptLabel* resultText = nullptr;
    QLabel* resultFigures = nullptr;
    Card* errorBanner = nullptr;
    QLabel* errorTitle = nullptr;
    QLabel* errorText = nullptr;
    GlassButton* retry = nullptr;
    QFileDialog* dialog = nullptr;
    // The folder of the file chosen last; the picker opens there again.
    QString lastFolder;
};

FileTranscriptionView::FileTranscriptionView(Send send, QWidget* parent)
    : QWidget(parent), send_(std::move(send)), parts_(std::make_unique<Parts>()) {
    auto& p = *parts_;
    setMinimumSize(minimumWidth, minimumHeight);
    setAcceptDrops(true);
    setWindowTitle(tr("Transcribe File"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    // Every nested layout sets its spacing: one left unset takes the root's 0, where the logo
    // touched the title.
    header->setSpacing(8);
    auto* brand = new QHBoxLayout;
    brand->setSpacing(8);
    brand->addWidget(new NucleoIconView(NucleoIcon::waveformLines, Theme::Colors::accent(), 24));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto title2 = Theme::Typography::title2();
    title2.setWeight(QFont::DemiBold);
    titles->addWidget(label(tr("File Transcription"), title2));
    titles->addWidget(label(tr("Transcribe existing audio files"), Theme::Typography::caption(), true));
    brand->addLayout(titles);
    header->addLayout(brand);
    header->addStretch();
    p.clear = button(tr("Clear"));
    connect(p.clear, &QAbstractButton::clicked, this, [this] { send_(Feature::clearSelection{}); });
    header->addWidget(p.clear);
    root->addLayout(header);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    root->addWidget(divider);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    scroll->setWidget(content);
    // The window's own backdrop shows through.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    root->addWidget(scroll);

    p.dropZone = new DropZone;
    p.dropZone->onClick = [this] { send_(Feature::binding{Feature::Field::showFilePicker, true}); };
    // An error stands first, where it is seen whatever the window holds below.
    column->addWidget(buildErrorBanner());
    column->addWidget(p.dropZone);
    column->addWidget(buildSelectedFile());
    column->addWidget(buildResult());
    column->addStretch();

    apply(model_);
    followAppearance();
}

// The selected file, its preview, the model options and the Transcribe button.
QWidget* FileTranscriptionView::buildSelectedFile() {
    auto& p = *parts_;
    p.selected = new QWidget;
    auto* sections = titledColumn(p.selected, 16, tr("Selected File"));
    p.fileCard = new Card;
    p.fileCard->row()->addWidget(new NucleoIconView(NucleoIcon::waveformLines, Theme::Colors::accent(), 28));
    auto* fileText = new QVBoxLayout;
    fileText->setSpacing(4);
    p.fileName = new ElidedLabel({}, Qt::ElideMiddle);
    p.fileName->setObjectName(QStringLiteral("fileName"));
    p.fileName->setFont(Theme::Typography::headline());
    p.fileFigures = label({}, Theme::Typography::caption(), true);
    fileText->addWidget(p.fileName);
    fileText->addWidget(p.fileFigures);
    p.fileCard->row()->addLayout(fileText);
    p.fileCard->row()->addStretch();
    auto* change = button(tr("Change"));
    connect(change, &QAbstractButton::clicked, this,
            [this] { send_(Feature::binding{Feature::Field::showFilePicker, true}); });
    p.fileCard->row()->addWidget(change);
    sections->addWidget(p.fileCard);
    p.loading = new QProgressBar;
    p.loading->setRange(0, 100);
    p.loading->setTextVisible(false);
    p.loading->setMaximumHeight(4);
    sections->addWidget(p.loading);

    p.preview = new QWidget;
    auto* previewColumn = titledColumn(p.preview, 8, tr("Audio Preview"));
    auto* waveCard = new Card;
    BaseWaveformStyle style{.barWidth = 4, .minBarHeight = 4, .barGap = 2, .barRadius = 2,
                            .barColor = Theme::Colors::accent().opacity(0.6), .fadeEdges = true,
                            .fadeWidth = 24, .height = 80, .centerAlign = true};
    p.waveform = new BaseWaveform({}, style);
    waveCard->row()->addWidget(p.waveform);
    previewColumn->addWidget(waveCard);
    sections->addWidget(p.preview);

    sections->addWidget(label(tr("Transcription Model"), Theme::Typography::headline()));
    auto* options = new QHBoxLayout;
    options->setSpacing(12);
    for (int i = 0; i < 2; ++i) {
        auto* card = new Card;
        card->row()->setSpacing(8);
        card->row()->addWidget(new NucleoIconView(i == 0 ? NucleoIcon::microchip : NucleoIcon::cloud,
                                                  i == 0 ? Theme::Colors::accent()
                                                         : Theme::System::secondaryLabel(),
                                                  20));
        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        p.optionTitles[i] = label(i == 0 ? "Fast" : "Accurate", Theme::Typography::body());
        text->addWidget(p.optionTitles[i]);
        text->addWidget(label(i == 0 ? "Local processing" : "Cloud processing",
                              Theme::Typography::caption(), true));
        card->row()->addLayout(text);
        card->row()->addStretch();
        p.optionChecks[i] = new NucleoIconView(NucleoIcon::circleCheck, Theme::Colors::accent(), 18);
        card->row()->addWidget(p.optionChecks[i]);
        p.optionCards[i] = card;
        options->addWidget(card);
    }
    sections->addLayout(options);
    p.transcribe = new GlassButton(tr("Transcribe"), ButtonSize::large, false);
    p.transcribe->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(p.transcribe, &QAbstractButton::clicked, this,
            [this] { send_(Feature::startTranscription{}); });
    sections->addWidget(p.transcribe);
    return p.selected;
}

QWidget* FileTranscriptionView::buildResult() {
    auto& p = *parts_;
    p.result = new QWidget;
    auto* resultColumn = new QVBoxLayout(p.result);
    resultColumn->setContentsMargins(0, 0, 0, 0);
    resultColumn->setSpacing(12);
    auto* resultHeader = new QHBoxLayout;
    resultHeader->addWidget(label(tr("Transcription Result"), Theme::Typography::headline()));
    resultHeader->addStretch();
    auto* copy = button("Copy");
    copy->setLeadingIcon(GlassButtonIcon{NucleoIcon::copy, Theme::System::label(), 14, 4});
    connect(copy, &QAbstractButton::clicked, this, [this] { send_(Feature::copyResult{}); });
    resultHeader->addWidget(copy);
    resultColumn->addLayout(resultHeader);
    auto* textCard = new Card;
    p.resultText = new TranscriptLabel;
    p.resultText->setFont(Theme::Typography::body());
    textCard->row()->addWidget(p.resultText, 1);
    resultColumn->addWidget(textCard);
    p.resultFigures = label({}, Theme::Typography::caption(), true);
    resultColumn->addWidget(p.resultFigures);
    return p.result;
}

QWidget* FileTranscriptionView::buildErrorBanner() {
    auto& p = *parts_;
    p.errorBanner = new Card;
    p.errorBanner->tint = Theme::System::orange().opacity(0.08);
    p.errorBanner->border = Theme::System::orange().opacity(0.2);
    p.errorBanner->row()->addWidget(new NucleoIconView(NucleoIcon::alertWarning, Theme::System::orange(), 24));
    auto* errorColumn = new QVBoxLayout;
    errorColumn->setSpacing(2);
    p.errorTitle = label({}, Theme::Typography::headline());
    p.errorTitle->setObjectName(QStringLiteral("errorTitle"));
    errorColumn->addWidget(p.errorTitle);
    p.errorText = label({}, Theme::Typography::caption(), true);
    p.errorText->setWordWrap(true);
    errorColumn->addWidget(p.errorText);
    p.errorBanner->row()->addLayout(errorColumn, 1);
    p.retry = button(tr("Retry"));
    p.retry->setObjectName(QStringLiteral("retry"));
    connect(p.retry, &QAbstractButton::clicked, this, [this] {
        send_(Feature::clearError{});
        send_(Feature::startTranscription{});
    });
    p.errorBanner->row()->addWidget(p.retry);
    return p.errorBanner;
}

FileTranscriptionView::~FileTranscriptionView() = default;

void FileTranscriptionView::followAppearance() {
    velto::followAppearance(*this, drawnIn_, [this] {
        auto pal = palette();
        pal.setColor(QPalette::Window, toQColor(Theme::System::windowBackground()));
        pal.setColor(QPalette::WindowText, toQColor(Theme::System::label()));
        setPalette(pal);
    });
}

void FileTranscriptionView::paintEvent(QPaintEvent*) {
    // An appearance changed while the window is open repaints it; the colours follow here.
    followAppearance();
    QPainter p(this);
    p.fillRect(rect(), toQColor(Theme::System::windowBackground()));
}

QFileDialog* FileTranscriptionView::fileDialog() const {
    return parts_->dialog;
}

void FileTranscriptionView::render(const Feature::State& state) {
    auto m = fileTranscriptionViewModel(state);
    if (state.showFilePicker && !showFilePicker_) openDialog();
    showFilePicker_ = state.showFilePicker;
    model_ = std::move(m);
    apply(model_);
}

void FileTranscriptionView::apply(const FileTranscriptionViewModel& m) {
    auto& p = *parts_;
    p.clear->setVisible(m.showClear);
    p.dropZone->setVisible(m.showDropZone);
    p.dropZone->highlighted = m.dragHighlight;
    p.dropZone->update();
    p.selected->setVisible(!m.showDropZone);
    p.fileCard->setVisible(m.fileCard.has_value());
    if (m.fileCard) {
        p.fileName->setFullText(oneLine(qs(m.fileCard->name)));
        p.fileFigures->setText(qs(m.fileCard->duration + "   " + m.fileCard->format + "   " +
                                  m.fileCard->size));
    }
    p.loading->setVisible(m.loadingProgress.has_value());
    if (m.loadingProgress) p.loading->setValue(static_cast<int>(*m.loadingProgress * 100));
    p.preview->setVisible(!m.waveform.empty());
    p.waveform->setData(m.waveform);
    for (int i = 0; i < 2; ++i) {
        const auto& o = m.options[static_cast<std::size_t>(i)];
        auto* card = p.optionCards[static_cast<std::size_t>(i)];
        card->intensity = o.chosen ? 0.6 : 0.4;
        card->tint = o.chosen ? std::optional(Theme::Colors::accent().opacity(0.08)) : std::nullopt;
        card->border = o.chosen ? Theme::Colors::accent().opacity(0.3)
                                : core::DynamicColor{core::Rgba{1, 1, 1, 0.1}, core::Rgba{1, 1, 1, 0.1}};
        card->borderWidth = o.chosen ? 1 : 0.5;
        auto font = Theme::Typography::body(o.chosen ? QFont::DemiBold : QFont::Normal);
        p.optionTitles[static_cast<std::size_t>(i)]->setFont(font);
        p.optionChecks[static_cast<std::size_t>(i)]->setVisible(o.chosen);
        card->update();
    }
    p.transcribe->setEnabled(m.transcribeEnabled);
    p.transcribe->setText(m.transcribing ? tr("Transcribing...") : tr("Transcribe"));
    if (m.transcribing)
        p.transcribe->setLeadingIcon(std::nullopt);
    else
        p.transcribe->setLeadingIcon(GlassButtonIcon{NucleoIcon::microphone, Theme::System::label(), 16, 8});
    p.result->setVisible(m.result.has_value());
    if (m.result) {
        p.resultText->setTranscript(qs(m.result->text));
        p.resultFigures->setText(qs(m.result->words + "    " + m.result->characters));
    }
    p.errorBanner->setVisible(m.error.has_value());
    if (m.error) {
        p.errorTitle->setText(qs(m.errorTitle));
        p.errorText->setText(qs(*m.error));
    }
    p.retry->setVisible(m.canRetry);
}

void FileTranscriptionView::openDialog() {
    auto& p = *parts_;
    if (p.dialog) return;
    p.dialog = new QFileDialog(this, tr("Choose an audio file"));
    p.dialog->setFileMode(QFileDialog::ExistingFile);
    // Without a folder the dialog starts in the process's working directory, which a person
    // launching from a menu never chose.
    p.dialog->setDirectory(p.lastFolder.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::HomeLocation)
                               : p.lastFolder);
    // Whatever FFmpeg decodes is taken, so every file can be chosen; the audio filter is a
    // convenience.
    p.dialog->setNameFilters({tr("Audio files (*.wav *.mp3 *.m4a *.aac *.flac *.ogg *.opus "
                                 "*.aiff *.aif *.caf *.wma *.webm *.mka *.mp4)"),
                              tr("All files (*)")});
    p.dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(p.dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (file.isEmpty()) return;
        parts_->lastFolder = QFileInfo(file).absolutePath();
        send_(Feature::selectFile{file.toStdString()});
    });
    connect(p.dialog, &QDialog::finished, this, [this](int) {
        parts_->dialog = nullptr;
        send_(Feature::binding{Feature::Field::showFilePicker, false});
    });
    p.dialog->open();
}

void FileTranscriptionView::dragEnterEvent(QDragEnterEvent* e) {
    if (!e->mimeData()->hasUrls()) return e->ignore();
    e->acceptProposedAction();
    send_(Feature::binding{Feature::Field::isDraggingOver, true});
}

void FileTranscriptionView::dragLeaveEvent(QDragLeaveEvent*) {
    send_(Feature::binding{Feature::Field::isDraggingOver, false});
}

namespace {
// The path as the file system spells it. A name that is not UTF-8 (Latin-1 from an old archive or
// a camera) arrives percent-encoded byte for byte; decoded as text it would name another file, one
// that does not exist.
std::string localPath(const QUrl& url) {
    if (!url.host().isEmpty()) return url.toLocalFile().toStdString();
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}
}  // namespace

bool FileTranscriptionView::takeDrop(const QMimeData& data) {
    send_(Feature::binding{Feature::Field::isDraggingOver, false});
    const auto urls = data.urls();
    // The first item only; anything that is not a local file is refused.
    if (urls.isEmpty() || !urls.front().isLocalFile()) return false;
    send_(Feature::selectFile{localPath(urls.front())});
    return true;
}

void FileTranscriptionView::dropEvent(QDropEvent* e) {
    if (takeDrop(*e->mimeData()))
        e->acceptProposedAction();
    else
        e->ignore();
}

}  // namespace velto

#include "Velto/Windows/Settings/ModesPage.h"

#include <QCursor>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

#include "Velto/DesignSystem/AccentToggle.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/DeleteQuestion.h"
#include "Velto/DesignSystem/Graphemes.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/ScreenPlacement.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/DesignSystem/VocabularyPillView.h"
#include "Velto/Services/Transcription/SupportedLanguages.h"
#include "Velto/Windows/Settings/ElidedLabel.h"
#include "Velto/Windows/Settings/LanguageFlowPicker.h"
#include "Velto/Windows/Settings/ModeEditorParts.h"
#include "Velto/Windows/Settings/SelectableCard.h"

namespace velto {

const std::vector<BuiltInMode>& builtInModes() {
    using core::NucleoIcon;
    static const std::vector<BuiltInMode> modes{
        {"off", "Off", NucleoIcon::circleXmark, "Raw transcription, no AI processing"},
        {"auto", "Auto", NucleoIcon::sparkle, "Automatically detects app and adjusts formatting"},
        {"notes", "Notes", NucleoIcon::fileContent, "Optimized for document writing and note-taking"},
        {"email", "Email", NucleoIcon::envelope, "Professional tone for email composition"},
        {"chat", "Chat", NucleoIcon::chatBubble, "Casual tone for messaging apps"},
        {"code", "Code", NucleoIcon::bracketsCurly, "Preserves technical terms and syntax"},
    };
    return modes;
}

std::string customModeSelection(const rt::Uuid& id) {
    return id.uuidString();  // upper case with hyphens
}

const std::array<core::NucleoIcon, 16>& customModeIcons() {
    using core::NucleoIcon;
    static constexpr std::array<NucleoIcon, 16> icons{
        NucleoIcon::sparkle, NucleoIcon::bolt,        NucleoIcon::star,      NucleoIcon::target,
        NucleoIcon::book,    NucleoIcon::fileContent, NucleoIcon::clipboard, NucleoIcon::tag,
        NucleoIcon::layers,  NucleoIcon::chart,       NucleoIcon::gauge,     NucleoIcon::sliders,
        NucleoIcon::gears,   NucleoIcon::microchip,   NucleoIcon::earth,     NucleoIcon::crown};
    return icons;
}

core::NucleoIcon customModeIcon(const std::optional<std::string>& iconName) {
    if (iconName)
        for (const auto icon : customModeIcons())
            if (rt::rawValue(icon) == *iconName) return icon;
    return core::NucleoIcon::sparkle;
}

std::string selectedModeDescription(const std::string& selectedMode,
                                    const std::vector<core::CustomModeData>& modes) {
    for (const auto& mode : builtInModes())
        if (mode.rawValue == selectedMode) return mode.description;
    const auto found = std::find_if(modes.begin(), modes.end(), [&](const auto& m) {
        return customModeSelection(m.id) == selectedMode;
    });
    if (found == modes.end()) return {};
    // Characters as a person sees them: a cut never splits a UTF-8 sequence, nor a letter from
    // its accent, a flag or an emoji with its skin tone.
    const QString prompt = QString::fromStdString(found->prompt);
    const QString head = firstGraphemes(prompt, 100);
    if (head.size() == prompt.size()) return found->prompt;
    return head.toStdString() + "...";
}

std::optional<ModeSyncBadge> modeSyncBadge(const std::string& syncStatusRaw) {
    // The same reading as a vocabulary pair's: only the exact texts count.
    switch (pillSyncStatus(syncStatusRaw)) {
        case PillSyncStatus::synced: return std::nullopt;
        case PillSyncStatus::error: return ModeSyncBadge{"Error", true};
        case PillSyncStatus::pending: break;
    }
    return ModeSyncBadge{"Syncing", false};
}

// A card's sync badge: a 6-point dot, then its text in the system font at 9 points in the
// secondary colour, 2 points apart. Hidden when there is none, taking no room.
class ModeSyncBadgeView final : public QWidget {
public:
    ModeSyncBadgeView() {
        setObjectName(QStringLiteral("syncBadge"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(2);
        dot_ = new Dot;
        dot_->setObjectName(QStringLiteral("syncDot"));
        row->addWidget(dot_, 0, Qt::AlignVCenter);
        text_ = new QLabel;
        text_->setObjectName(QStringLiteral("syncBadgeText"));
        text_->setFont(Theme::Typography::system(9));
        setTokenTextColor(text_, Theme::System::secondaryLabel());
        row->addWidget(text_, 0, Qt::AlignVCenter);
        SelectableCard::passClicks(this);
        SelectableCard::passClicks(text_);
        SelectableCard::passClicks(dot_);
        hide();
    }
    void setBadge(const std::optional<ModeSyncBadge>& badge) {
        setVisible(badge.has_value());
        if (!badge) return;
        text_->setText(QString::fromStdString(badge->text));
        dot_->failed = badge->failed;
        dot_->update();
    }

private:
    struct Dot final : QWidget {
        Dot() { setFixedSize(6, 6); }
        bool failed = false;
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(failed ? Theme::System::red() : Theme::System::orange()));
            p.drawEllipse(rect());
        }
    };
    Dot* dot_ = nullptr;
    QLabel* text_ = nullptr;
};

ModeLanguageUpdate modeLanguageUpdate(bool touched, const ModeLanguageChoice& choice) {
    if (!touched) return {};
    if (choice.useGlobal) return {std::string(), std::string()};
    return {choice.language, choice.translateTo};
}

std::string modeLanguageSummary(const std::string& source, const std::string& translateTo) {
    const auto name = source == "auto" ? std::string("Auto-detect")
                                       : SupportedLanguages::displayName(source);
    if (!translateTo.empty() && translateTo != source)
        return "Speak in " + name + ", transcribe to " + SupportedLanguages::displayName(translateTo);
    if (source != "auto") return "Transcribe in " + name;
    return "Language will be automatically detected";
}

// A card in a grid of choices: a click, Space, Return or Enter chooses it; the arrows go to the
// card beside, above or below it.
class GridCard : public SelectableCard {
public:
    using SelectableCard::SelectableCard;
    std::function<void(const GridCard*, int key)> moveFocus;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
        const int key = event->key();
        if (modifiers == Qt::NoModifier) {
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                if (!event->isAutoRepeat()) click();
                return;
            }
            if (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up ||
                key == Qt::Key_Down) {
                if (moveFocus) moveFocus(this, key);
                return;
            }
        }
        SelectableCard::keyPressEvent(event);
    }
};

namespace {

// The card an arrow goes to from card `i` of `count`, `columns` to a row: by one across within
// the row, by a row up and down; none past the grid's edge.
std::optional<std::size_t> gridStep(std::size_t i, int key, std::size_t columns,
                                    std::size_t count) {
    std::optional<std::size_t> to;
    switch (key) {
        case Qt::Key_Left:
            if (i % columns > 0) to = i - 1;
            break;
        case Qt::Key_Right:
            if (i % columns + 1 < columns) to = i + 1;
            break;
        case Qt::Key_Up:
            if (i >= columns) to = i - columns;
            break;
        case Qt::Key_Down:
            to = i + columns;
            break;
    }
    if (to && *to >= count) to.reset();
    return to;
}

QLabel* sectionTitle(const QString& text) {
    auto* title = new QLabel(text);
    title->setFont(Theme::Typography::headline());
    return title;
}

// A section whose title has a control or a count at its trailing end; the section's rows follow.
std::pair<QWidget*, QVBoxLayout*> sectionWithTrailing(const QString& title, QWidget* trailing) {
    auto* section = new QWidget;
    auto* rows = new QVBoxLayout(section);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->addWidget(sectionTitle(title), 0, Qt::AlignVCenter);
    header->addStretch();
    header->addWidget(trailing, 0, Qt::AlignVCenter);
    rows->addLayout(header);
    return {section, rows};
}

// What a screen reader says for an icon: its name in words ("fileContent" is "file content").
QString spokenIconName(core::NucleoIcon icon) {
    QString spoken;
    for (const QChar c : QString::fromStdString(std::string(rt::rawValue(icon)))) {
        if (c.isUpper()) spoken += QLatin1Char(' ');
        spoken += c.toLower();
    }
    return spoken;
}

}  // namespace

CustomModeEditor::CustomModeEditor(SettingsErrorRouter& router,
                                   std::optional<core::CustomModeData> editing,
                                   std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QDialog(parent),
      router_(router),
      editing_(std::move(editing)),
      clock_(std::move(clock)) {
    const QString title = editing_ ? QStringLiteral("Edit Mode") : QStringLiteral("New Custom Mode");
    setWindowTitle(title);
    // A window takes the application's palette, not its parent's: the sheet would stay light,
    // with the dark appearance's captions on it, in the dark Settings window.
    setAttribute(Qt::WA_WindowPropagation);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const auto divider = [] { return new SheetDivider; };

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    auto* heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("title"));
    heading->setFont(Theme::Typography::title());
    header->addWidget(heading);
    header->addStretch();
    auto* close = new IconOnlyButton(core::NucleoIcon::xmark, 16);
    close->setObjectName(QStringLiteral("close"));
    close->setAccessibleName(QStringLiteral("Close"));
    // Like Cancel: nothing is handed on.
    connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    column->addLayout(header);
    column->addWidget(divider());

    auto* sections = new QVBoxLayout;
    sections->setContentsMargins(16, 16, 16, 16);
    sections->setSpacing(24);
    const auto section = [&](const QString& title) {
        auto* rows = new QVBoxLayout;
        rows->setSpacing(8);
        rows->addWidget(sectionTitle(title));
        sections->addLayout(rows);
        return rows;
    };
    auto* name = section(QStringLiteral("Name"));
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("name"));
    name_->setPlaceholderText(QStringLiteral("e.g., Technical Writing, Legal Documents"));
    name->addWidget(name_);
    name->addWidget(captionNote(QStringLiteral("A short, descriptive name for your mode")));
    section(QStringLiteral("Icon"))->addWidget(iconSection());
    auto* instructions = section(QStringLiteral("Instructions"));
    prompt_ = new QPlainTextEdit;
    prompt_->setObjectName(QStringLiteral("prompt"));
    prompt_->setTabChangesFocus(true);
    // Its own Ctrl+Return would insert a line: the chord is taken before the field sees it.
    prompt_->installEventFilter(this);
    instructions->addWidget(new InstructionsPanel(*prompt_));
    instructions->addWidget(captionNote(QStringLiteral(
        "Tell the AI how to format transcriptions. Be specific about tone, style, and any special "
        "rules.")));
    examples_ = new ExamplesDisclosure;
    instructions->addWidget(examples_);
    sections->addWidget(languageSection());
    sections->addWidget(vocabularySection());
    sections->addStretch();
    // The sections scroll: a mode's vocabulary may hold a hundred pairs, and the sheet must still
    // fit a small display with its buttons on it.
    auto* content = new QWidget;
    content->setLayout(sections);
    content->setAutoFillBackground(false);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sections"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);  // not a stop of its own for Tab
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);  // the sheet's finish shows through
    scroll->setWidget(content);
    column->addWidget(scroll, 1);
    column->addWidget(divider());

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 16, 16, 16);
    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("error"));
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setFont(Theme::Typography::caption());
    setTokenTextColor(error_, Theme::System::red());
    error_->hide();
    footer->addWidget(error_, 1);
    footer->addStretch();
    auto* cancel = new SkeuomorphicButton(QStringLiteral("Cancel"),
                                          SkeuomorphicButton::Style::secondary, clock_);
    cancel->setObjectName(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel);
    // Only Ctrl+Return saves: a dialog's Return in a field presses its default button, or else
    // the next one that may be, and a name typed and entered would save the sheet or cancel it.
    saveButton_ = new SkeuomorphicButton(editing_ ? QStringLiteral("Save") : QStringLiteral("Create"),
                                         SkeuomorphicButton::Style::primary, clock_);
    saveButton_->setObjectName(QStringLiteral("save"));
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    footer->addWidget(saveButton_);
    column->addLayout(footer);
    auto enableSave = [this] {
        saveButton_->setEnabled(!name_->text().trimmed().isEmpty() &&
                                !prompt_->toPlainText().trimmed().isEmpty());
    };
    connect(name_, &QLineEdit::textChanged, this, enableSave);
    connect(prompt_, &QPlainTextEdit::textChanged, this, enableSave);

    // A new mode starts with the sparkle, as does one whose stored icon no mode can carry.
    selectIcon(editing_ ? customModeIcon(editing_->icon) : core::NucleoIcon::sparkle);
    if (editing_) {
        name_->setText(QString::fromStdString(editing_->name));
        prompt_->setPlainText(QString::fromStdString(editing_->prompt));
        // A language of its own; without one its stored target is not read.
        if (editing_->language)
            language_ = {false, *editing_->language, editing_->translateTo.value_or("")};
        vocabulary_ = editing_->vocabulary;
    }
    showLanguage();
    showVocabulary();
    enableSave();
    // The sheet opens on the name, not on the header's close button before it.
    name_->setFocus();
    setFixedSize(sheetSize());
    fitIntoScreen();
}

QSize CustomModeEditor::sheetSize() {
    return {500, 600};
}

// The sheet stands centred over the settings window; on a display smaller than the sheet it is
// made to fit the available area, its sections scrolling, so that its buttons stay on screen.
// The window manager decorates it as it does the settings window, whose frame is known by now.
void CustomModeEditor::fitIntoScreen() {
    const QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
    const QPoint centre = host ? host->frameGeometry().center() : QCursor::pos();
    const QRect area = screen_placement::availableAreaAt(centre);
    if (area.isEmpty()) return;
    const QSize decoration = host ? host->frameGeometry().size() - host->size() : QSize();
    QRect frame(QPoint(), sheetSize() + decoration);
    frame.moveCenter(centre);
    frame = screen_placement::keptInside(frame, area, minimumSizeHint() + decoration);
    setFixedSize(frame.size() - decoration);
    move(frame.topLeft());
}

void CustomModeEditor::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto scheme = AppearanceResolver::current();
    const QRectF r(rect());
    const QPainterPath shape = painting::roundedRect(r, 16);
    // A window is opaque where no compositor blends it: the material over the window's colour.
    p.fillRect(r, toQColor(Theme::System::windowBackground(), scheme));
    p.fillPath(shape, toQColor(Theme::Materials::regular(), scheme));
    paintSpecularHighlight(p, shape, r, 0.6);
    paintRim(p, r, 16, 0.15, 0.03, 1);
}

QWidget* CustomModeEditor::iconSection() {
    constexpr QSize iconCard(36, 36);
    const auto& look = SelectableCardLook::iconButton();
    auto* section = new QWidget;
    auto* grid = new QGridLayout(section);
    // Room around the grid for an icon at its edge to grow into under the pointer: the section
    // would cut it.
    grid->setContentsMargins(PaintScale::overflow(iconCard, look.hoverScale));
    grid->setSpacing(8);
    const auto& icons = customModeIcons();
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const auto icon = icons[i];
        auto* card = new GridCard(clock_, look);
        card->setObjectName(QString::fromStdString(std::string(rt::rawValue(icon))));
        // The card draws only the icon: a screen reader has this name to read.
        card->setAccessibleName(spokenIconName(icon));
        card->setFixedSize(iconCard);
        card->content().setContentsMargins(0, 0, 0, 0);
        auto* view = new NucleoIconView(icon, Theme::System::label(), 18);
        view->setObjectName(QStringLiteral("icon"));
        SelectableCard::passClicks(view);
        card->content().addWidget(view, 0, Qt::AlignCenter);
        connect(card, &QAbstractButton::clicked, this, [this, icon] { selectIcon(icon); });
        card->moveFocus = [this, i](const GridCard*, int key) {
            if (const auto to = gridStep(i, key, iconColumns, icons_.size()))
                icons_[*to].card->setFocus(key == Qt::Key_Left || key == Qt::Key_Up
                                               ? Qt::BacktabFocusReason
                                               : Qt::TabFocusReason);
        };
        const int row = static_cast<int>(i / iconColumns);
        const int column = static_cast<int>(i % iconColumns);
        grid->addWidget(card, row, column, Qt::AlignCenter);
        grid->setColumnStretch(column, 1);
        icons_.push_back({card, view});
    }
    return section;
}

void CustomModeEditor::selectIcon(core::NucleoIcon icon) {
    selectedIcon_ = icon;
    for (const auto& c : icons_) {
        const bool selected = c.icon->icon() == icon;
        c.card->setSelected(selected);
        c.icon->setColor(selected ? Theme::Colors::accent() : Theme::System::label());
        // One stop for Tab, the chosen icon; the arrows reach the others.
        c.card->setFocusPolicy(selected ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

QWidget* CustomModeEditor::languageSection() {
    // Only the switch shows; its title is what a screen reader says.
    useGlobal_ = new AccentToggle(QString(), AccentToggleStyle::compact, clock_);
    useGlobal_->setObjectName(QStringLiteral("useGlobal"));
    useGlobal_->setAccessibleName(QStringLiteral("Use global"));
    const auto [section, rows] = sectionWithTrailing(QStringLiteral("Language Settings"), useGlobal_);
    global_ = new EditorCard;
    global_->setObjectName(QStringLiteral("globalCard"));
    auto* global = new QVBoxLayout(global_);
    global->setContentsMargins(12, 12, 12, 12);
    globalNote_ = captionNote(QStringLiteral("This mode uses your global language settings"));
    globalNote_->setObjectName(QStringLiteral("globalNote"));
    global->addWidget(globalNote_);
    rows->addWidget(global_);
    own_ = new EditorCard;
    own_->setObjectName(QStringLiteral("languageCard"));
    auto* own = new QVBoxLayout(own_);
    own->setContentsMargins(12, 12, 12, 12);
    own->setSpacing(8);
    flow_ = new LanguageFlowPicker(SupportedLanguages::all(), true);
    flow_->onSourceChange = [this](const std::string& code) {
        language_.language = code;
        languageTouched_ = true;
        showLanguage();
    };
    flow_->onTargetChange = [this](const std::string& code) {
        language_.translateTo = code;
        languageTouched_ = true;
        showLanguage();
    };
    own->addWidget(flow_);
    // A language the server sends that is not known is shown by its code: never read as markup.
    summary_ = captionNote(QString());
    summary_->setObjectName(QStringLiteral("languageSummary"));
    own->addWidget(summary_);
    // Only as wide as the picker and its summary need, where the global note's card is full width.
    rows->addWidget(own_, 0, Qt::AlignLeft);
    rows->addWidget(captionNote(
        QStringLiteral("Custom language settings override global settings when this mode is active.")));
    // The toggle leaves the choice as it is: turned off again, it shows the earlier one.
    connect(useGlobal_, &QAbstractButton::clicked, this, [this](bool global) {
        language_.useGlobal = global;
        languageTouched_ = true;
        showLanguage();
    });
    return section;
}

void CustomModeEditor::showLanguage() {
    useGlobal_->setChecked(language_.useGlobal);
    global_->setVisible(language_.useGlobal);
    own_->setVisible(!language_.useGlobal);
    flow_->setCodes(language_.language, language_.translateTo);
    summary_->setText(QString::fromStdString(
        modeLanguageSummary(language_.language, language_.translateTo)));
}

QWidget* CustomModeEditor::vocabularySection() {
    vocabularyCounter_ = captionNote(QString());
    vocabularyCounter_->setObjectName(QStringLiteral("vocabularyCounter"));
    vocabularyCounter_->setWordWrap(false);
    const auto [section, rows] = sectionWithTrailing(QStringLiteral("Mode Vocabulary"), vocabularyCounter_);
    vocabularyList_ = new EditorCard;
    vocabularyList_->setObjectName(QStringLiteral("vocabularyList"));
    auto* list = new QVBoxLayout(vocabularyList_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    rows->addWidget(vocabularyList_);
    auto* input = new QHBoxLayout;
    input->setSpacing(8);
    vocabularyInput_ = new QLineEdit;
    vocabularyInput_->setObjectName(QStringLiteral("vocabularyInput"));
    vocabularyInput_->setPlaceholderText(QStringLiteral("Word or phrase"));
    vocabularyReplacement_ = new QLineEdit;
    vocabularyReplacement_->setObjectName(QStringLiteral("vocabularyReplacement"));
    vocabularyReplacement_->setPlaceholderText(QStringLiteral("Replacement (optional)"));
    addVocabulary_ = new QPushButton(QStringLiteral("Add"));
    addVocabulary_->setObjectName(QStringLiteral("addVocabulary"));
    addVocabulary_->setAutoDefault(false);
    connect(addVocabulary_, &QPushButton::clicked, this, [this] { addVocabularyEntry(); });
    for (auto* field : {vocabularyInput_, vocabularyReplacement_}) {
        // Return in these fields neither adds nor saves; Ctrl+Return still saves.
        field->installEventFilter(this);
        input->addWidget(field, 1);
    }
    input->addWidget(addVocabulary_);
    connect(vocabularyInput_, &QLineEdit::textChanged, this, [this] { enableAdd(); });
    rows->addLayout(input);
    rows->addWidget(captionNote(QStringLiteral(
        "Add words or phrases specific to this mode. Global vocabulary is also applied.")));
    return section;
}

void CustomModeEditor::enableAdd() {
    addVocabulary_->setEnabled(!vocabularyInput_->text().trimmed().isEmpty() &&
                               vocabulary_.size() < maxVocabularyEntries);
}

void CustomModeEditor::addVocabularyEntry() {
    const auto input = vocabularyInput_->text().trimmed().toStdString();
    if (input.empty()) return;
    const auto replacement = vocabularyReplacement_->text().trimmed().toStdString();
    vocabulary_.push_back(
        {rt::Uuid::random(), input,
         replacement.empty() ? std::nullopt : std::optional<std::string>(replacement)});
    vocabularyInput_->clear();
    vocabularyReplacement_->clear();
    showVocabulary();
}

void CustomModeEditor::removeVocabularyEntry(const rt::Uuid& id) {
    std::erase_if(vocabulary_, [&](const auto& e) { return e.id == id; });
    showVocabulary();
}

void CustomModeEditor::showVocabulary() {
    vocabularyCounter_->setText(QString::number(vocabulary_.size()) + QStringLiteral("/100"));
    auto* list = static_cast<QVBoxLayout*>(vocabularyList_->layout());
    // Rebuilt after the click that removes a row has returned: its button is among them.
    for (auto* row : vocabularyList_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        row->hide();
        row->deleteLater();
    }
    while (auto* item = list->takeAt(0)) delete item;
    for (std::size_t i = 0; i < vocabulary_.size(); ++i) {
        const auto& entry = vocabulary_[i];
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("vocabularyEntry"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(8, 4, 8, 4);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* word = new QLabel(QString::fromStdString(entry.input));
        word->setObjectName(QStringLiteral("input"));
        word->setTextFormat(Qt::PlainText);
        word->setFont(Theme::Typography::body());
        texts->addWidget(word);
        if (entry.replacement && !entry.replacement->empty()) {
            auto* replacement =
                captionNote(QStringLiteral("→ ") + QString::fromStdString(*entry.replacement));
            replacement->setObjectName(QStringLiteral("replacement"));
            texts->addWidget(replacement);
        }
        line->addLayout(texts, 1);
        auto* remove = new QPushButton;
        remove->setObjectName(QStringLiteral("removeVocabulary"));
        remove->setFlat(true);
        remove->setAutoDefault(false);
        remove->setAccessibleName(QStringLiteral("Remove"));
        auto* icon =
            new NucleoIconView(core::NucleoIcon::xmark, Theme::System::secondaryLabel(), 12);
        SelectableCard::passClicks(icon);
        auto* inside = new QHBoxLayout(remove);
        inside->setContentsMargins(4, 4, 4, 4);
        inside->addWidget(icon, 0, Qt::AlignCenter);
        remove->setFixedSize(24, 24);
        connect(remove, &QPushButton::clicked, this,
                [this, id = entry.id] { removeVocabularyEntry(id); });
        line->addWidget(remove);
        // Shown now, not when the layout's queued show comes: the list is read right after.
        list->addWidget(row);
        row->show();
        if (i + 1 < vocabulary_.size()) {
            auto* divider = new QFrame;
            divider->setObjectName(QStringLiteral("divider"));
            divider->setFrameShape(QFrame::HLine);
            divider->setFrameShadow(QFrame::Sunken);
            list->addWidget(divider);
            divider->show();
        }
    }
    vocabularyList_->setVisible(!vocabulary_.empty());
    enableAdd();
}

bool CustomModeEditor::saveOnChord(QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        !(key->modifiers() & Qt::ControlModifier))
        return false;
    saveButton_->click();  // nothing while Save is disabled
    return true;
}

void CustomModeEditor::keyPressEvent(QKeyEvent* event) {
    if (!saveOnChord(event)) QDialog::keyPressEvent(event);
}

bool CustomModeEditor::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == prompt_ || watched == vocabularyInput_ || watched == vocabularyReplacement_) &&
        saveOnChord(event))
        return true;
    if ((watched == vocabularyInput_ || watched == vocabularyReplacement_) &&
        event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    }
    return QDialog::eventFilter(watched, event);
}

void CustomModeEditor::save() {
    const ModeLanguageChoice& choice = language_;
    const auto name = name_->text().trimmed().toStdString();
    const auto prompt = prompt_->toPlainText().trimmed().toStdString();
    const auto icon = std::string(rt::rawValue(selectedIcon_));
    savingOver_ = router_.store().state().customModes;
    if (editing_) {
        const auto language = modeLanguageUpdate(languageTouched_, choice);
        router_.send(SettingsFeature::updateCustomMode{
            editing_->id, core::UpdateModeParams{.name = name,
                                                 .prompt = prompt,
                                                 .icon = icon,
                                                 .language = language.language,
                                                 .translateTo = language.translateTo,
                                                 .vocabulary = vocabulary_}});
    } else {
        core::CreateModeParams params{
            .name = name, .prompt = prompt, .icon = icon, .vocabulary = vocabulary_};
        if (!choice.useGlobal) {
            params.language = choice.language;
            if (!choice.translateTo.empty()) params.translateTo = choice.translateTo;
        }
        router_.send(SettingsFeature::createCustomMode{std::move(params)});
    }
}

void CustomModeEditor::render(const SettingsFeature::State& s) {
    const auto error = router_.errorFor(SettingsErrorOrigin::modes);
    error_->setText(error ? QString::fromStdString(*error) : QString());
    error_->setVisible(error.has_value());
    if (!savingOver_) return;
    if (error) {
        savingOver_.reset();
    } else if (s.customModes != *savingOver_) {
        savingOver_.reset();
        accept();
    }
}

// A custom mode's card: a click, Space or Return selects its mode; the arrows go to the card
// beside, above or below it; its context menu (the secondary button, the Menu key, which the
// platform turns into a context menu request, or Shift+F10) holds Edit and Delete.
class CustomModeCard final : public GridCard {
public:
    explicit CustomModeCard(std::shared_ptr<rt::Clock> clock) : GridCard(std::move(clock)) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_F10 &&
            (event->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier) {
            emit customContextMenuRequested(rect().center());
            return;
        }
        GridCard::keyPressEvent(event);
    }
};

// A widget that tells of each move and resize: the grid's room in the page's column, which the
// cards' strip lies over, larger by the strip's bleed, and follows.
class GridFootprint : public QWidget {
public:
    std::function<void()> changed;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (changed) changed();
    }
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        if (changed) changed();
    }
};

// The custom modes' cards stand in a strip as tall as all their rows together, three to a row,
// each card where the modes before it put it; a move or resize arranges them anew. The page
// makes only the cards in view (a server may send any number of modes, and a card costs
// milliseconds to make), and the strip asks it to move the keyboard on to a card not made yet.
class CustomCardStrip final : public GridFootprint {
public:
    static constexpr int gap = 8;
    // Around the grid: the room a card at its edge grows into under the pointer, which a
    // child is not drawn beyond.
    QMargins bleed;
    // A card's height anew: shown on a screen, or in another font or style.
    std::function<void()> remeasure;
    std::function<bool(bool next)> stepFocus;

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (remeasure) remeasure();
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) &&
            remeasure)
            remeasure();
    }
    bool focusNextPrevChild(bool next) override {
        return (stepFocus && stepFocus(next)) || QWidget::focusNextPrevChild(next);
    }
};

ModesPage::ModesPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                     QWidget* parent)
    : SettingsPage(router, environment, parent), router_(router) {
    auto& builtIn = section(QStringLiteral("Built-in Modes"));
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (const auto& mode : builtInModes()) {
        auto* card = new SelectableCard(environment.clock);
        card->setObjectName(QString::fromStdString(mode.rawValue));
        // The card draws its title: a screen reader has only this name to read.
        card->setAccessibleName(QString::fromStdString(mode.title));
        card->setAccessibleDescription(QString::fromStdString(mode.description));
        auto* icon = new NucleoIconView(mode.icon, Theme::Colors::accent(), 20);
        icon->setObjectName(QStringLiteral("icon"));
        auto* title = new QLabel(QString::fromStdString(mode.title));
        title->setObjectName(QStringLiteral("title"));
        title->setAlignment(Qt::AlignCenter);
        for (QWidget* w : {static_cast<QWidget*>(icon), static_cast<QWidget*>(title)}) {
            SelectableCard::passClicks(w);
            card->content().addWidget(w, 0, Qt::AlignHCenter);
        }
        connect(card, &QAbstractButton::clicked, this, [this, raw = mode.rawValue] { select(raw); });
        row->addWidget(card);
        builtInCards_.push_back({mode.rawValue, card, icon, title});
    }
    builtIn.addLayout(row);
    description_ = caption(QString());
    description_->setObjectName(QStringLiteral("modeDescription"));
    builtIn.addWidget(description_);
    builtIn.addWidget(caption(QStringLiteral(
        "When a mode is active, AI automatically cleans up transcriptions by fixing grammar, "
        "removing filler words, and adjusting tone based on context.")));

    auto& custom = section(QStringLiteral("Custom Modes"));
    // The counter sits right of the section's title.
    auto* heading = custom.itemAt(0)->widget();
    custom.removeWidget(heading);
    auto* headingRow = new QHBoxLayout;
    headingRow->addWidget(heading);
    headingRow->addStretch();
    counter_ = caption(QString());
    counter_->setObjectName(QStringLiteral("modeCount"));
    counter_->setWordWrap(false);
    headingRow->addWidget(counter_);
    custom.insertLayout(0, headingRow);
    error_ = errorLabel();
    custom.addWidget(error_);
    empty_ = new QWidget;
    empty_->setObjectName(QStringLiteral("noCustomModes"));
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setContentsMargins(0, 16, 0, 16);
    emptyColumn->setSpacing(8);
    emptyColumn->addWidget(new NucleoIconView(core::NucleoIcon::sparkle,
                                              Theme::System::secondaryLabel(), 32),
                           0, Qt::AlignHCenter);
    auto* emptyTitle = new QLabel(QStringLiteral("No Custom Modes"));
    emptyTitle->setFont(Theme::Typography::headline());
    emptyColumn->addWidget(emptyTitle, 0, Qt::AlignHCenter);
    auto* emptyLine = caption(QStringLiteral("Create personalized modes with your own instructions"));
    emptyLine->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyLine);
    custom.addWidget(empty_);
    scroll_ = findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    footprint_ = new GridFootprint;
    footprint_->setObjectName(QStringLiteral("customModes"));
    footprint_->hide();  // until there is a mode
    custom.addWidget(footprint_);
    strip_ = new CustomCardStrip;
    strip_->setParent(scroll_->widget());
    strip_->hide();
    footprint_->changed = [this] { placeStrip(); };
    prototype_ = makeCustomCard({.name = "Mode"});
    prototype_->card->setParent(strip_);
    prototype_->card->hide();
    // Each column at least 10 wide, and not narrower than a card's padded icon.
    footprint_->setMinimumWidth(gridColumns *
                                    std::max(10, prototype_->card->minimumSizeHint().width()) +
                                (gridColumns - 1) * CustomCardStrip::gap);
    strip_->changed = [this] { arrangeCards(); };
    strip_->remeasure = [this] {
        cardHeights_[0] = cardHeights_[1] = 0;
        measureRows();
        arrangeCards();
    };
    strip_->stepFocus = [this](bool next) { return stepFocus(next); };
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { arrangeCards(); });
    create_ = new CreateModeButton(environment.clock);
    create_->setObjectName(QStringLiteral("New Mode"));
    connect(create_, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });
    custom.addWidget(create_, 0, Qt::AlignLeft);
    limit_ = caption(QStringLiteral("Maximum of 10 custom modes reached"));
    limit_->setObjectName(QStringLiteral("modeLimit"));
    custom.addWidget(limit_);

    privacy_ = new QWidget;
    privacy_->setObjectName(QStringLiteral("privacy"));
    auto* privacyColumn = new QVBoxLayout(privacy_);
    privacyColumn->setContentsMargins(0, 8, 0, 8);
    privacyColumn->setSpacing(8);
    auto* privacyTitle = new QLabel(QStringLiteral("Privacy"));
    privacyTitle->setFont(Theme::Typography::headline());
    privacyColumn->addWidget(privacyTitle);
    auto* privacyText = caption(QStringLiteral(
        "Context from your active app (window title, focused field) is sent to our AI service "
        "for better formatting. This data is never stored."));
    privacyText->setFont(Theme::Typography::body());
    privacyColumn->addWidget(privacyText);
    column().addWidget(privacy_);

    // The cards come from the feature's list, their badges from the stored records, whose
    // status a sync changes without telling the feature.
    if (environment.observeCustomModeSyncStatuses)
        syncStatusObservation_ = environment.observeCustomModeSyncStatuses(
            [this](const SettingsEnvironment::CustomModeSyncStatuses& statuses) {
                syncStatuses_ = statuses;
                showSyncBadges();
            });
}

void ModesPage::openEditor(std::optional<core::CustomModeData> mode) {
    delete editor_;
    editor_ = new CustomModeEditor(router_, std::move(mode), environment().clock, this);
    editor_->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(editor_, &QDialog::finished, this, [this] {
        if (editor_) editor_->deleteLater();
        editor_ = nullptr;
        send(SettingsFeature::loadCustomModes{});
    });
    editor_->open();
}

// The choice is the setting "selectedMode", which the dictation reads.
void ModesPage::select(const std::string& selection) {
    bind(SettingsFeature::Setting::selectedMode, selection);
}

QMessageBox* ModesPage::deleteConfirmation() const {
    return deleteConfirmation_;
}

// A deletion cannot be undone, so a card's Delete asks first; the page waits on nothing.
void ModesPage::confirmRemove(const core::CustomModeData& mode) {
    if (deleteConfirmation_ && deleteConfirmation_->isVisible()) return;
    const auto question =
        QStringLiteral("Delete \"%1\"?").arg(QString::fromStdString(mode.name));
    // The question is the dialog's title, on its frame too where a window manager draws one.
    auto* box = new QMessageBox(QMessageBox::Warning, question, question, QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("deleteModeConfirmation"));
    // A window takes the application's palette unless asked to take its parent's.
    box->setAttribute(Qt::WA_WindowPropagation);
    box->setInformativeText(QStringLiteral("This action cannot be undone."));
    // The name may come from the server: shown as written, never read as markup.
    box->setTextFormat(Qt::PlainText);
    auto* del = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    del->setObjectName(QStringLiteral("confirmDelete"));
    box->addButton(QMessageBox::Cancel);
    answerReturnWithCancel(*box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, del, mode](QAbstractButton* b) {
        if (b == del) remove(mode);
    });
    deleteConfirmation_ = box;
    box->open();
}

// The selected mode's deletion leaves "off" selected, whatever the deletion's outcome.
void ModesPage::remove(const core::CustomModeData& mode) {
    if (state().settings.selectedMode == customModeSelection(mode.id)) select("off");
    send(SettingsFeature::deleteCustomMode{mode.id});
}

namespace {

// A mode card's icon and title in one colour: the accent while selected, else `rest`; the
// title semibold while selected.
void showFace(NucleoIconView* icon, QLabel* title, bool selected, const core::DynamicColor& rest) {
    QFont font = Theme::Typography::caption();
    font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    title->setFont(font);
    const auto& color = selected ? Theme::Colors::accent() : rest;
    setTokenTextColor(title, color);
    icon->setColor(color);
}

}  // namespace

void ModesPage::render(const SettingsFeature::State& s) {
    // While the editor is open, a mode operation's failure belongs to its footer.
    showError(error_, editor_ ? std::nullopt : errorFor(SettingsErrorOrigin::modes));
    if (editor_) editor_->render(s);
    const auto& selection = s.settings.selectedMode;
    for (const auto& c : builtInCards_) {
        const bool selected = c.rawValue == selection;
        c.card->setSelected(selected);
        showFace(c.icon, c.title, selected,
                 c.rawValue == "off" ? Theme::System::secondaryLabel() : Theme::System::label());
    }
    description_->setText(QString::fromStdString(selectedModeDescription(selection, s.customModes)));
    privacy_->setVisible(selection != "off");
    // The counter, the empty state and the limit count every mode, the disabled ones too.
    counter_->setText(QStringLiteral("%1/10").arg(s.customModes.size()));
    const bool canCreate = s.customModes.size() < maxCustomModes;
    create_->setVisible(canCreate);
    limit_->setVisible(!canCreate);
    empty_->setVisible(s.customModes.empty());
    if (modes_ != s.customModes) fillCustomCards(s.customModes);
    for (const auto& c : customCards_) markSelected(c, customModeSelection(c.id) == selection);
}

void ModesPage::markSelected(const CustomCard& c, bool selected) {
    if (c.card->isSelected() == selected) return;
    c.card->setSelected(selected);
    showFace(c.icon, c.name, selected, Theme::System::label());
}

void ModesPage::showSyncBadges() {
    measureRows();
    arrangeCards();
}

const core::CustomModeData* ModesPage::shownMode(const SelectableCard* card) const {
    // By place, the cards standing for the shown list's entries: ids may repeat.
    const auto found = std::find_if(customCards_.begin(), customCards_.end(),
                                    [&](const auto& c) { return c.card == card; });
    if (found == customCards_.end() || found->index >= shown_.size()) return nullptr;
    return &shownMode(found->index);
}

QMenu* ModesPage::cardMenu() const {
    return cardMenu_;
}

// Edit and Delete act on the card's mode as shown when chosen; a card gone meanwhile (its mode
// deleted or disabled by a sync) acts on nothing.
void ModesPage::openCardMenu(CustomModeCard* card, QPoint at) {
    if (cardMenu_) cardMenu_->close();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("modeMenu"));
    // A window takes the application's palette unless asked to take its parent's.
    menu->setAttribute(Qt::WA_WindowPropagation);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<CustomModeCard> target = card;
    auto* edit = menu->addAction(
        nucleoQIcon(core::NucleoIcon::circlePencil, toQColor(Theme::System::label())),
        QStringLiteral("Edit"));
    edit->setObjectName(QStringLiteral("Edit"));
    connect(edit, &QAction::triggered, this, [this, target] {
        if (const auto* mode = target ? shownMode(target) : nullptr) openEditor(*mode);
    });
    menu->addSeparator();
    // Destructive: the red of a deletion.
    auto* remove =
        menu->addAction(nucleoQIcon(core::NucleoIcon::trash, toQColor(Theme::System::red())),
                        QStringLiteral("Delete"));
    remove->setObjectName(QStringLiteral("Delete"));
    connect(remove, &QAction::triggered, this, [this, target] {
        if (const auto* mode = target ? shownMode(target) : nullptr) confirmRemove(*mode);
    });
    connect(menu, &QMenu::aboutToHide, this, [this] { menuCard_ = nullptr; });
    cardMenu_ = menu;
    menuCard_ = card;
    menu->popup(card->mapToGlobal(at));
}

ModesPage::CustomCard ModesPage::makeCustomCard(const core::CustomModeData& mode) {
    auto* card = new CustomModeCard(environment().clock);
    card->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(card, &QAbstractButton::clicked, this,
            [this, id = mode.id] { select(customModeSelection(id)); });
    connect(card, &QWidget::customContextMenuRequested, this,
            [this, card](QPoint at) { openCardMenu(card, at); });
    card->moveFocus = [this](const GridCard* from, int key) { moveFocus(from, key); };
    auto* icon = new NucleoIconView(customModeIcon(mode.icon), Theme::System::label(), 20);
    icon->setObjectName(QStringLiteral("icon"));
    auto* name = new ElidedLabel(QString::fromStdString(mode.name));
    name->setObjectName(QStringLiteral("name"));
    name->setAlignment(Qt::AlignCenter);
    // The name never widens the card: the column gives it its width.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* badge = new ModeSyncBadgeView;
    SelectableCard::passClicks(icon);
    SelectableCard::passClicks(name);
    // The content spans the card's width, so that the name is cut only where the card ends.
    card->content().setAlignment(Qt::AlignVCenter);
    card->content().addWidget(icon, 0, Qt::AlignHCenter);
    card->content().addWidget(name);  // its text centred
    card->content().addWidget(badge, 0, Qt::AlignHCenter);
    showFace(icon, name, false, Theme::System::label());
    return {0, mode.id, card, icon, name, badge};
}

void ModesPage::fillCustomCards(const std::vector<core::CustomModeData>& modes) {
    // Only the enabled modes have a card. A mode's card is kept while the mode is shown and
    // changed in place; only the cards of modes gone are deleted, so that a change costs what
    // changed, not the whole list. Where the keyboard was on a deleted card, it goes on to the
    // card now in its place, rather than falling back to the window's first control.
    std::vector<std::size_t> shown;
    shown.reserve(modes.size());
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (modes[i].isEnabled) shown.push_back(i);
    std::optional<std::size_t> place;
    // The made cards' places in the new list, by id; a repeated id gets a card of its own.
    std::unordered_map<rt::Uuid, std::vector<std::size_t>> made;
    for (std::size_t k = 0; k < customCards_.size(); ++k) made[customCards_[k].id].push_back(k);
    std::vector<std::optional<std::size_t>> placed(customCards_.size());
    if (!made.empty()) {
        std::unordered_map<rt::Uuid, std::size_t> taken;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto& id = modes[shown[i]].id;
            if (const auto found = made.find(id); found != made.end())
                if (auto& next = taken[id]; next < found->second.size())
                    placed[found->second[next++]] = i;
        }
    }
    QWidget* focused = window()->focusWidget();
    // Hiding the card that holds the keyboard moves it on through the strip: not while the
    // cards are being changed.
    arranging_ = true;
    std::vector<CustomCard> kept;
    kept.reserve(customCards_.size());
    for (std::size_t k = 0; k < customCards_.size(); ++k) {
        auto c = customCards_[k];
        if (placed[k]) {
            c.index = *placed[k];
            kept.push_back(c);
            continue;
        }
        if (focused && focused == c.card) place = c.index;
        // Its menu would act on nothing: it goes with the card.
        if (c.card == menuCard_ && cardMenu_) cardMenu_->close();
        // The card may be the sender of the click being handled: it goes once control returns
        // to the event loop, out of the page at once so that a lookup finds only the shown.
        c.card->hide();
        c.card->setParent(nullptr);
        c.card->deleteLater();
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    arranging_ = false;
    customCards_ = std::move(kept);
    modes_ = modes;
    shown_ = std::move(shown);
    measureRows();
    arrangeCards(place);
}

int ModesPage::cardHeight(bool badge) {
    int& height = cardHeights_[badge];
    if (height == 0) {
        prototype_->badge->setBadge(badge ? std::optional(ModeSyncBadge{"Syncing", false})
                                          : std::nullopt);
        prototype_->card->layout()->invalidate();
        height = prototype_->card->sizeHint().height();
    }
    return height;
}

bool ModesPage::hasBadge(std::size_t index) const {
    const auto status = syncStatuses_.find(shownMode(index).id);
    return status != syncStatuses_.end() && modeSyncBadge(status->second);
}

void ModesPage::measureRows() {
    // A row is as tall as its tallest card; a card without a badge is centred in it.
    const std::size_t rows = (shown_.size() + gridColumns - 1) / gridColumns;
    tops_.assign(rows + 1, 0);
    int top = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        tops_[r] = top;
        bool badge = false;
        for (std::size_t i = r * gridColumns; i < std::min(shown_.size(), (r + 1) * gridColumns);
             ++i)
            badge = badge || hasBadge(i);
        top += cardHeight(badge) + CustomCardStrip::gap;
    }
    tops_.back() = top;
}

std::pair<std::size_t, std::size_t> ModesPage::cardsInView() const {
    // Before the page is on screen its geometry is not laid out yet: the window's height from
    // the top is the most it can show.
    int from = 0;
    int to = window()->height();
    if (strip_->isVisible()) {
        // From the grid's top, inside the strip's bleed.
        from = -strip_->mapTo(scroll_->viewport(), QPoint(0, strip_->bleed.top())).y();
        to = from + scroll_->viewport()->height();
    }
    const auto rows = tops_.size() - 1;
    // The first row whose bottom is below `from`, and those above `to`.
    std::size_t first = static_cast<std::size_t>(
        std::upper_bound(tops_.begin() + 1, tops_.end(), from + CustomCardStrip::gap) -
        tops_.begin() - 1);
    std::size_t last =
        static_cast<std::size_t>(std::lower_bound(tops_.begin(), tops_.end() - 1, to) - tops_.begin());
    first = std::min(first, rows);
    last = std::max(std::min(last, rows), first);
    return {first * gridColumns, std::min(last * gridColumns, shown_.size())};
}

QRect ModesPage::cardFrame(std::size_t index, int height) const {
    // Three columns of one width, 8 apart, filling the grid's room; the pixels a division leaves
    // go to the columns from the left.
    constexpr int gap = CustomCardStrip::gap;
    const int room = footprint_->width() - (gridColumns - 1) * gap;
    const auto left = [&](int column) {
        return column * gap + (room * column + gridColumns - 1) / gridColumns;
    };
    const int column = static_cast<int>(index % gridColumns);
    const std::size_t row = index / gridColumns;
    const int rowHeight = tops_[row + 1] - tops_[row] - gap;
    return QRect(left(column), tops_[row] + (rowHeight - height) / 2,
                 left(column + 1) - gap - left(column), height)
        .translated(strip_->bleed.left(), strip_->bleed.top());
}

void ModesPage::placeStrip() {
    // A card grows about its centre by at most a column's width and its own height.
    const QRect room = footprint_->geometry();
    const int column =
        (room.width() - (gridColumns - 1) * CustomCardStrip::gap + gridColumns - 1) / gridColumns;
    strip_->bleed = PaintScale::overflow(QSize(column, prototype_ ? cardHeight(true) : 0),
                                         SelectableCardLook::modeCard().hoverScale);
    strip_->setGeometry(room.marginsAdded(strip_->bleed));
    strip_->setVisible(!footprint_->isHidden());
}

void ModesPage::showCard(const CustomCard& c) {
    const auto& mode = shownMode(c.index);
    const auto name = QString::fromStdString(mode.name);
    if (c.card->objectName() != name) {
        c.card->setObjectName(name);
        // The card draws its name cut to one line: a screen reader reads it whole here.
        c.card->setAccessibleName(name);
        c.name->setFullText(name);
    }
    c.icon->setIcon(customModeIcon(mode.icon));
    markSelected(c, customModeSelection(c.id) == state().settings.selectedMode);
    const bool badge = hasBadge(c.index);
    const auto status = badge ? syncStatuses_.find(c.id) : syncStatuses_.end();
    c.badge->setBadge(badge ? modeSyncBadge(status->second) : std::nullopt);
    const QRect frame = cardFrame(c.index, cardHeight(badge));
    if (c.card->geometry() != frame) c.card->setGeometry(frame);
    if (c.card->isHidden()) c.card->show();
}

void ModesPage::arrangeCards(std::optional<std::size_t> place) {
    if (arranging_ || !prototype_) return;
    arranging_ = true;
    const std::size_t count = shown_.size();
    footprint_->setFixedHeight(count == 0 ? 0 : tops_.back() - CustomCardStrip::gap);
    footprint_->setVisible(count > 0);
    placeStrip();
    // The cards in view, the first and the last (where Tab and Backtab enter the grid), the one
    // holding the keyboard, the one it goes to and the one whose menu is open.
    std::vector<std::size_t> wanted;
    if (count > 0) {
        const auto [first, last] = cardsInView();
        for (std::size_t i = first; i < last; ++i) wanted.push_back(i);
        wanted.push_back(0);
        wanted.push_back(count - 1);
        if (place) wanted.push_back(std::min(*place, count - 1));
        if (pinned_ && *pinned_ < count) wanted.push_back(*pinned_);
        QWidget* focused = window()->focusWidget();
        for (const auto& c : customCards_)
            if (c.card == focused || c.card == menuCard_) wanted.push_back(c.index);
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    }
    std::vector<CustomCard> cards;
    cards.reserve(wanted.size());
    const auto drop = [](const CustomCard& c) {
        c.card->hide();
        c.card->setParent(nullptr);
        c.card->deleteLater();
    };
    auto made = customCards_.begin();
    for (const std::size_t i : wanted) {
        for (; made != customCards_.end() && made->index < i; ++made) drop(*made);
        if (made != customCards_.end() && made->index == i) {
            cards.push_back(*made++);
            continue;
        }
        auto c = makeCustomCard(shownMode(i));
        c.index = i;
        c.card->setParent(strip_);
        cards.push_back(c);
    }
    for (; made != customCards_.end(); ++made) drop(*made);
    customCards_ = std::move(cards);
    for (const auto& c : customCards_) showCard(c);
    // Tab follows the cards as shown: after the built-in modes, each card, then "Create Custom
    // Mode" (cards made later would otherwise come after it). Each setting of the order walks
    // the window's whole focus chain, so only a link found wrong is set: between two controls
    // Tab may pass what it never stops at (the button, moved after the last card at the end,
    // and what is not this page's) but nothing else. New cards join the chain at its end in
    // their order, so a first fill of n cards sets two links, not n.
    QWidget* before = builtInCards_.back().card;
    const auto next = [&](QWidget* w, bool last) {
        QWidget* after = before->nextInFocusChain();
        while (after != w && after != before &&
               ((after == create_ && !last) || after->focusPolicy() == Qt::NoFocus ||
                !isAncestorOf(after) || after == prototype_->card))
            after = after->nextInFocusChain();
        if (after != w) setTabOrder(before, w);
        before = w;
    };
    for (const auto& c : customCards_) next(c.card, false);
    next(create_, true);
    arranging_ = false;
    if (!place) return;
    QWidget* target = create_;
    if (!customCards_.empty()) {
        const auto index = std::min(*place, count - 1);
        target = std::find_if(customCards_.begin(), customCards_.end(), [&](const auto& c) {
                     return c.index == index;
                 })->card;
    }
    target->setFocus(Qt::TabFocusReason);
}

bool ModesPage::focusCard(std::size_t index, Qt::FocusReason reason) {
    if (index >= shown_.size()) return false;
    pinned_ = index;
    arrangeCards();
    pinned_.reset();
    const auto to = std::find_if(customCards_.begin(), customCards_.end(),
                                 [&](const auto& c) { return c.index == index; });
    if (to == customCards_.end()) return false;
    to->card->setFocus(reason);
    scroll_->ensureWidgetVisible(to->card, 0, 0);
    return true;
}

bool ModesPage::stepFocus(bool next) {
    if (arranging_) return false;
    QWidget* focused = window()->focusWidget();
    const auto from = std::find_if(customCards_.begin(), customCards_.end(),
                                   [&](const auto& c) { return c.card == focused; });
    if (from == customCards_.end()) return false;  // not on a card
    if (!next && from->index == 0) return false;
    return focusCard(next ? from->index + 1 : from->index - 1,
                     next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

void ModesPage::moveFocus(const GridCard* card, int key) {
    const auto from = std::find_if(customCards_.begin(), customCards_.end(),
                                   [&](const auto& c) { return c.card == card; });
    if (from == customCards_.end()) return;
    if (const auto to =
            gridStep(from->index, key, static_cast<std::size_t>(gridColumns), shown_.size()))
        focusCard(*to, Qt::OtherFocusReason);
}

}  // namespace velto

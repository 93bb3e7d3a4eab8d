#include "Velto/Windows/Settings/ModesPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Velto/DesignSystem/Theme.h"
#include "Velto/Services/Transcription/SupportedLanguages.h"

namespace velto {

ModeLanguageUpdate modeLanguageUpdate(bool touched, const ModeLanguageChoice& choice) {
    if (!touched) return {};
    if (choice.useGlobal) return {std::string(), std::string()};
    return {choice.language, choice.translateTo};
}

namespace {

const char* const modeIcons[] = {"sparkle", "pen",  "envelope", "code",  "chat", "book",
                                 "briefcase", "globe", "heart",  "star",  "bolt", "brain",
                                 "lightbulb", "list",  "music",  "camera"};

}  // namespace

CustomModeEditor::CustomModeEditor(SettingsErrorRouter& router,
                                   std::optional<core::CustomModeData> editing, QWidget* parent)
    : QDialog(parent), router_(router), editing_(std::move(editing)) {
    setWindowTitle(editing_ ? QStringLiteral("Edit Mode") : QStringLiteral("New Mode"));
    auto* column = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("name"));
    name_->setPlaceholderText(QStringLiteral("Mode name"));
    form->addRow(QStringLiteral("Name"), name_);
    icon_ = new QComboBox;
    icon_->setObjectName(QStringLiteral("icon"));
    for (const char* icon : modeIcons) icon_->addItem(QString::fromUtf8(icon), QString::fromUtf8(icon));
    form->addRow(QStringLiteral("Icon"), icon_);
    prompt_ = new QPlainTextEdit;
    prompt_->setObjectName(QStringLiteral("prompt"));
    prompt_->setPlaceholderText(QStringLiteral("Describe how the text should be rewritten..."));
    form->addRow(QStringLiteral("Prompt"), prompt_);
    useGlobal_ = new QCheckBox(QStringLiteral("Use global language settings"));
    useGlobal_->setObjectName(QStringLiteral("useGlobal"));
    useGlobal_->setChecked(true);
    form->addRow(QString(), useGlobal_);
    language_ = new QComboBox;
    language_->setObjectName(QStringLiteral("language"));
    language_->addItem(QStringLiteral("Auto-detect"), QStringLiteral("auto"));
    translateTo_ = new QComboBox;
    translateTo_->setObjectName(QStringLiteral("translateTo"));
    translateTo_->addItem(QStringLiteral("No translation"), QString());
    for (const auto& l : SupportedLanguages::all()) {
        language_->addItem(QString::fromStdString(l.name), QString::fromStdString(l.code));
        translateTo_->addItem(QString::fromStdString(l.name), QString::fromStdString(l.code));
    }
    language_->setEnabled(false);
    translateTo_->setEnabled(false);
    form->addRow(QStringLiteral("Language"), language_);
    form->addRow(QStringLiteral("Translate to"), translateTo_);
    column->addLayout(form);
    connect(useGlobal_, &QCheckBox::clicked, this, [this](bool global) {
        languageTouched_ = true;
        language_->setEnabled(!global);
        translateTo_->setEnabled(!global);
    });
    connect(language_, &QComboBox::activated, this, [this] { languageTouched_ = true; });
    connect(translateTo_, &QComboBox::activated, this, [this] { languageTouched_ = true; });

    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("error"));
    error_->setWordWrap(true);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    error_->setPalette(red);
    error_->hide();
    column->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    saveButton_ = new QPushButton(editing_ ? QStringLiteral("Save") : QStringLiteral("Create Mode"));
    saveButton_->setObjectName(QStringLiteral("save"));
    saveButton_->setDefault(true);
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(saveButton_);
    column->addLayout(buttons);
    auto enableSave = [this] {
        saveButton_->setEnabled(!name_->text().trimmed().isEmpty() &&
                                !prompt_->toPlainText().trimmed().isEmpty());
    };
    connect(name_, &QLineEdit::textChanged, this, enableSave);
    connect(prompt_, &QPlainTextEdit::textChanged, this, enableSave);

    if (editing_) {
        name_->setText(QString::fromStdString(editing_->name));
        prompt_->setPlainText(QString::fromStdString(editing_->prompt));
        const int icon = icon_->findData(QString::fromStdString(editing_->icon.value_or("sparkle")));
        icon_->setCurrentIndex(icon < 0 ? 0 : icon);
    }
    enableSave();
    resize(480, 460);
}

void CustomModeEditor::save() {
    const ModeLanguageChoice choice{useGlobal_->isChecked(),
                                    language_->currentData().toString().toStdString(),
                                    translateTo_->currentData().toString().toStdString()};
    const auto name = name_->text().trimmed().toStdString();
    const auto prompt = prompt_->toPlainText().trimmed().toStdString();
    const auto icon = icon_->currentData().toString().toStdString();
    savingOver_ = router_.store().state().customModes;
    if (editing_) {
        const auto language = modeLanguageUpdate(languageTouched_, choice);
        router_.send(SettingsFeature::updateCustomMode{
            editing_->id, core::UpdateModeParams{.name = name,
                                                 .prompt = prompt,
                                                 .icon = icon,
                                                 .language = language.language,
                                                 .translateTo = language.translateTo}});
    } else {
        core::CreateModeParams params{.name = name, .prompt = prompt, .icon = icon};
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

ModesPage::ModesPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                     QWidget* parent)
    : SettingsPage(router, environment, parent), router_(router) {
    header(QStringLiteral("Modes"),
           QStringLiteral("Custom modes rewrite your dictation with an AI prompt"));
    auto* add = new QPushButton(QStringLiteral("New Mode"));
    add->setObjectName(QStringLiteral("New Mode"));
    connect(add, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });
    column().addWidget(add, 0, Qt::AlignLeft);
    error_ = errorLabel();
    column().addWidget(error_);
    empty_ = caption(QStringLiteral("No custom modes yet"));
    column().addWidget(empty_);
    cards_ = new QVBoxLayout;
    column().addLayout(cards_);
}

void ModesPage::openEditor(std::optional<core::CustomModeData> mode) {
    delete editor_;
    editor_ = new CustomModeEditor(router_, std::move(mode), this);
    editor_->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(editor_, &QDialog::finished, this, [this] {
        if (editor_) editor_->deleteLater();
        editor_ = nullptr;
        send(SettingsFeature::loadCustomModes{});
    });
    editor_->open();
}

void ModesPage::render(const SettingsFeature::State& s) {
    // While the editor is open, a mode operation's failure belongs to its footer.
    showError(error_, editor_ ? std::nullopt : errorFor(SettingsErrorOrigin::modes));
    if (editor_) editor_->render(s);
    empty_->setVisible(s.customModes.empty());
    if (shown_ == s.customModes) return;
    clearRows(cards_);
    for (const auto& mode : s.customModes) {
        auto* card = new QFrame;
        card->setObjectName(QString::fromStdString(mode.name));
        card->setFrameShape(QFrame::StyledPanel);
        auto* row = new QHBoxLayout(card);
        auto* enabled = new QCheckBox(QString::fromStdString(mode.name));
        enabled->setObjectName(QStringLiteral("enabled"));
        enabled->setChecked(mode.isEnabled);
        connect(enabled, &QCheckBox::clicked, this, [this, id = mode.id](bool on) {
            send(SettingsFeature::updateCustomMode{id, core::UpdateModeParams{.isEnabled = on}});
        });
        row->addWidget(enabled, 1);
        auto* edit = new QPushButton(QStringLiteral("Edit"));
        edit->setObjectName(QStringLiteral("Edit"));
        connect(edit, &QPushButton::clicked, this, [this, mode] { openEditor(mode); });
        row->addWidget(edit);
        auto* remove = new QPushButton(QStringLiteral("Delete"));
        remove->setObjectName(QStringLiteral("Delete"));
        connect(remove, &QPushButton::clicked, this,
                [this, id = mode.id] { send(SettingsFeature::deleteCustomMode{id}); });
        row->addWidget(remove);
        cards_->addWidget(card);
    }
    shown_ = s.customModes;
}

}  // namespace velto

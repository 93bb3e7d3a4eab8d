#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "Velto/Windows/Settings/SettingsPage.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QCheckBox;
class QPushButton;

namespace velto {

// What the editor holds for the language: the global settings, or a language and a target.
struct ModeLanguageChoice {
    bool useGlobal = true;
    std::string language = "auto";
    std::string translateTo;  // empty: no translation
    friend bool operator==(const ModeLanguageChoice&, const ModeLanguageChoice&) = default;
};

// The language fields of a mode's update: absent keeps the stored value (the user did not
// touch the language), "" clears it (back to the global settings), a code sets it.
struct ModeLanguageUpdate {
    std::optional<std::string> language;
    std::optional<std::string> translateTo;
    friend bool operator==(const ModeLanguageUpdate&, const ModeLanguageUpdate&) = default;
};
ModeLanguageUpdate modeLanguageUpdate(bool touched, const ModeLanguageChoice& choice);

// The sheet in which a custom mode is created or edited. Save sends the operation and stays
// open until it succeeds; a failure shows in the footer and the next save clears it.
class CustomModeEditor final : public QDialog {
public:
    CustomModeEditor(SettingsErrorRouter& router, std::optional<core::CustomModeData> editing,
                     QWidget* parent = nullptr);
    // Closes on the operation's success, shows its failure.
    void render(const SettingsFeature::State& state);
    QLabel* footerError() const { return error_; }

private:
    void save();

    SettingsErrorRouter& router_;
    std::optional<core::CustomModeData> editing_;
    QLineEdit* name_ = nullptr;
    QPlainTextEdit* prompt_ = nullptr;
    QComboBox* icon_ = nullptr;
    QCheckBox* useGlobal_ = nullptr;
    QComboBox* language_ = nullptr;
    QComboBox* translateTo_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    bool languageTouched_ = false;
    std::optional<std::vector<core::CustomModeData>> savingOver_;
};

// The custom modes: one card per mode with its switch, Edit and Delete, and "New Mode".
class ModesPage final : public SettingsPage {
public:
    ModesPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
              QWidget* parent = nullptr);
    void render(const SettingsFeature::State& state) override;
    void openEditor(std::optional<core::CustomModeData> mode);
    CustomModeEditor* editor() const { return editor_; }

private:
    SettingsErrorRouter& router_;
    QVBoxLayout* cards_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* error_ = nullptr;
    CustomModeEditor* editor_ = nullptr;
    std::vector<core::CustomModeData> shown_;
};

}  // namespace velto

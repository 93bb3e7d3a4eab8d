#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Transcription/SupportedLanguages.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"

class QLineEdit;
class QVBoxLayout;

namespace velto {

class NucleoIconView;

// A row of the language list: the code it selects ("auto" to detect, "" for no translation).
struct LanguagePickerEntry {
    std::string code;
    std::string name;
    friend bool operator==(const LanguagePickerEntry&, const LanguagePickerEntry&) = default;
};

// The list for a search: "Auto-detect" and "No translation" when asked for and the search, in
// lower case, is part of their lower-case names; then the languages whose names contain the
// search in any case, in the given order. Codes are not searched; an empty search keeps all.
std::vector<LanguagePickerEntry> languagePickerEntries(
    const std::vector<SupportedLanguages::Language>& languages, bool includeAutoDetect,
    bool includeNoTranslation, const std::string& search);

// The searchable list of languages below a dropdown. Each presentation starts with an empty
// search; choosing a row calls `onSelect` with its code, the owner closes it.
class LanguagePickerPopover final : public QFrame {
public:
    LanguagePickerPopover(std::vector<SupportedLanguages::Language> languages,
                          bool includeAutoDetect, bool includeNoTranslation,
                          QWidget* parent = nullptr);
    void present(const std::string& selectedCode, QWidget* below);
    QLineEdit* search() const { return search_; }
    std::function<void(const std::string& code)> onSelect;
    std::function<void()> onHide;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void fill();

    std::vector<SupportedLanguages::Language> languages_;
    bool autoDetect_;
    bool noTranslation_;
    std::string selected_;
    QLineEdit* search_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
};

// The face of a language dropdown: the choice's name, an optional icon and a chevron that
// points up while the list is open; brighter while hovered or open.
class LanguageDropdown final : public QAbstractButton {
public:
    explicit LanguageDropdown(QWidget* parent = nullptr);
    void setLabel(const QString& text, std::optional<core::NucleoIcon> icon);
    void setOpen(bool open);
    std::optional<core::NucleoIcon> icon() const { return icon_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<core::NucleoIcon> icon_;
    bool open_ = false;
};

// From this language to that one: the spoken language's dropdown, an arrow in the accent while
// a translation is on, and the translation's dropdown with the earth while it is on.
class LanguageFlowPicker final : public QWidget {
public:
    LanguageFlowPicker(std::vector<SupportedLanguages::Language> languages, bool allowAutoDetect,
                       QWidget* parent = nullptr);
    // Shows the two codes: "auto" or a language, "" or a language.
    void setCodes(const std::string& source, const std::string& translateTo);
    std::function<void(const std::string& code)> onSourceChange;
    std::function<void(const std::string& code)> onTargetChange;

    LanguageDropdown* sourceDropdown() const { return source_; }
    LanguageDropdown* targetDropdown() const { return target_; }
    LanguagePickerPopover* sourcePopover() const { return sourcePopover_; }
    LanguagePickerPopover* targetPopover() const { return targetPopover_; }
    bool isTranslationActive() const;

private:
    LanguageDropdown* source_ = nullptr;
    LanguageDropdown* target_ = nullptr;
    NucleoIconView* arrow_ = nullptr;
    LanguagePickerPopover* sourcePopover_ = nullptr;
    LanguagePickerPopover* targetPopover_ = nullptr;
    std::string sourceCode_ = "auto";
    std::string targetCode_;
};

}  // namespace velto

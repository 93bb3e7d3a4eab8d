#pragma once

#include <QAbstractButton>
#include <functional>
#include <optional>
#include <string>

#include "Velto/Services/Transcription/ModelInfo.h"
#include "VeltoCore/DesignSystem/DesignColor.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"

class QLabel;
class QVBoxLayout;

namespace velto {

class SelectionRing;

// How a card's owner reads and writes the model's parameters. An absent hook reads as no stored
// value, a dropped change, no example language, a shown example and no hint.
struct ModelParameterHooks {
    std::function<std::optional<std::string>(const std::string& key)> value;
    std::function<void(const std::string& key, const std::string& value)> change;
    std::function<std::optional<std::string>(const std::string& key)> exampleLanguageCode;
    std::function<bool(const std::string& key)> hideExample;
    std::function<std::optional<std::string>(const std::string& key, const std::string& value)>
        hint;
};

// A rating out of 100 clamped into 0...100: label, bar and the number.
class RatingBar : public QWidget {
public:
    RatingBar(const QString& label, core::NucleoIcon icon, std::int64_t value,
              core::DynamicColor color, QWidget* parent = nullptr);
    int value() const { return value_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString label_;
    core::NucleoIcon icon_;
    int value_;
    core::DynamicColor color_;
};

// One transcription model to choose: the selection ring, the name with its real-time and
// provider badges, an optional language warning, description, attribution, the speed and
// accuracy ratings and, while selected, a control per parameter. A click anywhere selects.
class ModelCard : public QAbstractButton {
public:
    ModelCard(ModelInfo model, ModelParameterHooks hooks, QWidget* parent = nullptr);

    const ModelInfo& model() const { return model_; }
    // Brings the card to the selection, the warning and the parameters' stored values.
    void render(bool selected, const std::optional<std::string>& languageWarning);
    bool isSelected() const { return selected_; }

protected:
    void nextCheckState() override {}
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QWidget* parameterRow(const ModelParameterDefinition& definition);

    ModelInfo model_;
    ModelParameterHooks hooks_;
    bool selected_ = false;
    bool hovered_ = false;
    SelectionRing* ring_ = nullptr;
    QLabel* warning_ = nullptr;
    QWidget* parameters_ = nullptr;
    QVBoxLayout* parameterRows_ = nullptr;
};

}  // namespace velto

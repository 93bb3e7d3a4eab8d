#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VeltoCore/DesignSystem/DesignColor.h"

namespace velto {

// A key combination: a Qt key code and Qt keyboard modifier flags.
struct Shortcut {
    int key = 0;
    int modifiers = 0;
    // "Ctrl+Alt+Space"
    std::string displayText() const;
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// A named global shortcut with an optional default ("toggleRecording", Control+Option+Space).
struct ShortcutName {
    std::string rawName;
    std::optional<Shortcut> defaultShortcut;
};

// Where shortcuts are kept by name; the desktop layer's global-shortcut registry implements it
// and registers what is stored. The in-memory store serves tests and previews.
class ShortcutStore {
public:
    virtual ~ShortcutStore() = default;
    virtual std::optional<Shortcut> shortcut(const ShortcutName& name) const = 0;
    // Stores the shortcut, or refuses it (another application holds the combination) and
    // returns why; the stored shortcut then stays.
    virtual std::optional<std::string> setShortcut(const ShortcutName& name,
                                                   std::optional<Shortcut> shortcut) = 0;
    // A recorder started or ended recording: the global shortcuts let the keys through to it
    // meanwhile, or pressing one would fire it instead of being recorded.
    virtual void recordingChanged(bool /*recording*/) {}
};

class InMemoryShortcutStore final : public ShortcutStore {
public:
    std::optional<Shortcut> shortcut(const ShortcutName& name) const override;
    std::optional<std::string> setShortcut(const ShortcutName& name,
                                           std::optional<Shortcut> shortcut) override;

private:
    std::map<std::string, std::optional<Shortcut>> values_;
};

// A key event as the recorder sees it (from Qt or from the desktop layer).
struct RecorderKeyEvent {
    int key = 0;
    int modifiers = 0;
    bool isMouseButton = false;
    bool isFnKey = false;
};

// Recording a combination: click (or Space or Return on the focused field) to start; a key with at least one modifier (or a function
// key) is stored under the name; Escape cancels; Backspace or Delete clears. Mouse buttons and
// the Fn key are never recorded.
class ShortcutRecorderModel {
public:
    ShortcutRecorderModel(ShortcutName name, std::shared_ptr<ShortcutStore> store);
    ~ShortcutRecorderModel() { setRecording(false); }
    ShortcutRecorderModel(const ShortcutRecorderModel&) = delete;
    ShortcutRecorderModel& operator=(const ShortcutRecorderModel&) = delete;
    void startRecording() { setRecording(true); }
    void cancelRecording() { setRecording(false); }
    bool isRecording() const { return recording_; }
    // Returns true when the event was used by the recorder.
    bool handleKey(const RecorderKeyEvent& event);
    std::optional<Shortcut> current() const;
    // Stores the name's default (none: clears it), or keeps why the store refused it.
    void resetToDefault();
    // Why the store refused the last combination, until the next recording.
    const std::optional<std::string>& refusal() const { return refusal_; }
    // What the field shows: the stored shortcut, "Press shortcut..." while recording, else the
    // placeholder.
    std::string fieldText(const std::string& placeholder) const;

private:
    void setRecording(bool recording);

    ShortcutName name_;
    std::shared_ptr<ShortcutStore> store_;
    bool recording_ = false;
    std::optional<std::string> refusal_;
};

// The recorder field's glassy look for the scheme and hover state.
struct ShortcutRecorderLook {
    core::Rgba backgroundTop;     // white at a
    core::Rgba backgroundBottom;  // black at b
    bool subtleFill;              // the hovered fill behind
    double glareIntensity;
    core::Rgba rimStart, rimEnd;
    double shadowOpacity, shadowRadius;
    double scale;
};
ShortcutRecorderLook shortcutRecorderLook(bool dark, bool hovered);

// A button to assistive technology, named by what it shows; Tab reaches it.
class ShortcutRecorderView : public QAbstractButton {
public:
    ShortcutRecorderView(ShortcutName name, std::shared_ptr<ShortcutStore> store,
                         QString placeholder, bool allowsMouseButtons = false,
                         bool allowsFnKey = false, QWidget* parent = nullptr);
    ShortcutRecorderModel& model() { return model_; }
    // Called after a key changed the field (a stored, cleared or refused combination).
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
    // The name's default, shown, or the store's refusal said under the field as for a key.
    void resetToDefault();
    QSize sizeHint() const override;
    static void paintField(QPainter& p, const QRectF& r, const QString& text, bool dark,
                           bool hovered);

protected:
    bool event(QEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void showField();

    ShortcutRecorderModel model_;
    std::function<void()> onChange_;
    QString placeholder_;
    bool hovered_ = false;
};

// A label beside the recorder and, when given, a caption line 4 points below; a refused
// combination's reason shows in red under it.
class LabeledShortcutRecorder : public QWidget {
public:
    LabeledShortcutRecorder(const QString& label, ShortcutName name,
                            std::shared_ptr<ShortcutStore> store, const QString& placeholder,
                            std::optional<QString> helperText = {}, bool allowsMouseButtons = false,
                            bool allowsFnKey = false, QWidget* parent = nullptr);
};

}  // namespace velto

#include "Velto/DesignSystem/ShortcutRecorder.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"

#include <xcb/xcb.h>

namespace velto {

using core::Rgba;

std::string Shortcut::displayText() const {
    return QKeySequence(QKeyCombination(Qt::KeyboardModifiers(modifiers), Qt::Key(key)))
        .toString(QKeySequence::PortableText)
        .toStdString();
}

std::optional<Shortcut> InMemoryShortcutStore::shortcut(const ShortcutName& name) const {
    const auto it = values_.find(name.rawName);
    return it == values_.end() ? name.defaultShortcut : it->second;
}

std::optional<std::string> InMemoryShortcutStore::setShortcut(const ShortcutName& name,
                                                              std::optional<Shortcut> s) {
    values_[name.rawName] = s;
    return std::nullopt;
}

ShortcutRecorderModel::ShortcutRecorderModel(ShortcutName name,
                                             std::shared_ptr<ShortcutStore> store)
    : name_(std::move(name)), store_(std::move(store)) {}

namespace {
bool isModifierKey(int key) {
    return key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt ||
           key == Qt::Key_Meta || key == Qt::Key_AltGr || key == Qt::Key_Super_L ||
           key == Qt::Key_Super_R || key == Qt::Key_Mode_switch;
}
bool isFunctionKey(int key) {
    return key >= Qt::Key_F1 && key <= Qt::Key_F35;
}
constexpr int kModifierMask =
    Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier;
}  // namespace

bool ShortcutRecorderModel::handleKey(const RecorderKeyEvent& e) {
    if (!recording_) return false;
    // These wrappers never record mouse buttons or the Fn key, whatever the flags say.
    if (e.isMouseButton || e.isFnKey) return true;
    if (isModifierKey(e.key)) return true;  // wait for the key that completes the combination
    const int mods = e.modifiers & kModifierMask;
    if (mods == 0 && e.key == Qt::Key_Escape) {
        setRecording(false);
        return true;
    }
    if (mods == 0 && (e.key == Qt::Key_Backspace || e.key == Qt::Key_Delete)) {
        refusal_ = store_->setShortcut(name_, std::nullopt);
        setRecording(false);
        return true;
    }
    if (mods == 0 && !isFunctionKey(e.key)) return true;  // a plain key would swallow typing
    // The keypad's keys are keys of their own, apart from the main keys that type the same.
    const int keypad = e.modifiers & Qt::KeypadModifier;
    refusal_ = store_->setShortcut(name_, Shortcut{e.key, mods | keypad});
    setRecording(false);
    return true;
}

void ShortcutRecorderModel::resetToDefault() {
    setRecording(false);
    refusal_ = store_->setShortcut(name_, name_.defaultShortcut);
}

void ShortcutRecorderModel::setRecording(bool recording) {
    if (recording == recording_) return;
    recording_ = recording;
    store_->recordingChanged(recording);
}

std::optional<Shortcut> ShortcutRecorderModel::current() const {
    return store_->shortcut(name_);
}

std::string ShortcutRecorderModel::fieldText(const std::string& placeholder) const {
    if (recording_) return "Press shortcut...";
    const auto s = current();
    return s ? s->displayText() : placeholder;
}

ShortcutRecorderLook shortcutRecorderLook(bool dark, bool hovered) {
    ShortcutRecorderLook l;
    l.backgroundTop = Rgba::white(dark ? (hovered ? 0.1 : 0.05) : (hovered ? 0.6 : 0.4));
    l.backgroundBottom = Rgba::black(dark ? 0.03 : 0.02);
    l.subtleFill = hovered;
    l.glareIntensity = hovered ? 0.4 : 0.3;
    if (dark) {
        l.rimStart = Rgba::white(hovered ? 0.3 : 0.15);
        l.rimEnd = Rgba::white(hovered ? 0.1 : 0.05);
    } else {
        l.rimStart = Rgba::black(hovered ? 0.15 : 0.1);
        l.rimEnd = Rgba::black(hovered ? 0.08 : 0.05);
    }
    l.shadowOpacity = dark ? 0.12 : 0.08;
    l.shadowRadius = hovered ? 3 : 2;
    l.scale = hovered ? 1.01 : 1.0;
    return l;
}

ShortcutRecorderView::ShortcutRecorderView(ShortcutName name, std::shared_ptr<ShortcutStore> store,
                                           QString placeholder, bool, bool, QWidget* parent)
    : QAbstractButton(parent),
      model_(std::move(name), std::move(store)),
      placeholder_(std::move(placeholder)) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    // An assistive technology's press action starts a recording as a click does.
    connect(this, &QAbstractButton::clicked, this, [this] {
        model_.startRecording();
        showField();
    });
    showField();
}

// The text is the field's, so a screen reader reads what shows ("Press shortcut..." too).
void ShortcutRecorderView::showField() {
    // While recording the keyboard is the field's: a combination another application grabbed
    // (the desktop's own keys among them) fired there and never reached the field, which waited
    // on, instead of saying that the combination is taken.
    const bool grab = model_.isRecording() && keyboardGrabber() != this;
    const bool release = !model_.isRecording() && keyboardGrabber() == this;
    if (grab) grabKeyboard();
    if (release) releaseKeyboard();
    // Qt sends the change when its loop next idles: until then a press of the combination just
    // recorded still went to the field, not to the global shortcut it now is.
    if (grab || release) {
        // The offscreen platform answers as X11 too, with no connection.
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (xcb_connection_t* connection = x11 ? x11->connection() : nullptr)
            xcb_flush(connection);
    }
    setText(QString::fromStdString(model_.fieldText(placeholder_.toStdString())));
    updateGeometry();
    update();
}

QSize ShortcutRecorderView::sizeHint() const {
    const QFontMetricsF fm(font());
    const double w = std::max(
        fm.horizontalAdvance(QStringLiteral("Press shortcut...")),
        fm.horizontalAdvance(QString::fromStdString(model_.fieldText(placeholder_.toStdString()))));
    return QSize(int(std::ceil(w + 16 + 12)), int(std::ceil(fm.height() + 8 + 6)));
}

void ShortcutRecorderView::paintField(QPainter& p, const QRectF& r, const QString& text, bool dark,
                                      bool hovered) {
    const auto l = shortcutRecorderLook(dark, hovered);
    const core::Appearance a = dark ? core::Appearance::dark : core::Appearance::light;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(r.center());
    p.scale(l.scale, l.scale);
    p.translate(-r.center());
    const QPainterPath shape = painting::roundedRect(r, 8);
    painting::drawShadow(p, shape, QColor(0, 0, 0, int(255 * l.shadowOpacity)), l.shadowRadius, 0,
                         1);
    p.setPen(Qt::NoPen);
    if (l.subtleFill) {
        p.setBrush(toQColor(Theme::Colors::subtleFill(), a));
        p.drawPath(shape);
    }
    p.setBrush(
        painting::gradient(r.topLeft(), r.bottomLeft(),
                           {{0, l.backgroundTop}, {0.5, Rgba::clear()}, {1, l.backgroundBottom}}));
    p.drawPath(shape);
    p.setBrush(toQColor(Theme::Materials::ultraThin(), a));
    p.drawPath(shape);
    paintSpecularHighlight(p, shape, r, l.glareIntensity);
    painting::strokeInside(
        p, r, 8, painting::gradient(r.topLeft(), r.bottomRight(), {{0, l.rimStart}, {1, l.rimEnd}}),
        1);
    p.setPen(toQColor(Theme::Colors::textPrimary(), a));
    p.drawText(r.adjusted(8, 4, -8, -4), Qt::AlignCenter, text);
    p.restore();
}

void ShortcutRecorderView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const bool dark = core::isDark(AppearanceResolver::current());
    paintField(p, QRectF(rect()).adjusted(2, 2, -2, -3),
               QString::fromStdString(model_.fieldText(placeholder_.toStdString())), dark,
               hovered_);
}

void ShortcutRecorderView::mousePressEvent(QMouseEvent*) {
    model_.startRecording();
    setFocus(Qt::MouseFocusReason);
    showField();
}

// While recording every key is the recording's: the application's own shortcuts (Ctrl+Q quits)
// must not fire instead.
bool ShortcutRecorderView::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride && model_.isRecording()) {
        e->accept();
        return true;
    }
    return QAbstractButton::event(e);
}

void ShortcutRecorderView::keyPressEvent(QKeyEvent* e) {
    const bool plain = (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (!model_.isRecording() && plain &&
        (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
        model_.startRecording();
        showField();
        return;
    }
    if (!model_.handleKey({e->key(), int(e->modifiers()), false, false})) {
        // Not the button's own Space handling: Tab, Escape and the rest go on as for any field.
        QWidget::keyPressEvent(e);
        return;
    }
    showField();
    if (onChange_) onChange_();
}

void ShortcutRecorderView::resetToDefault() {
    model_.resetToDefault();
    showField();
    if (onChange_) onChange_();
}

void ShortcutRecorderView::focusOutEvent(QFocusEvent* e) {
    model_.cancelRecording();
    showField();
    QAbstractButton::focusOutEvent(e);
}

void ShortcutRecorderView::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void ShortcutRecorderView::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

LabeledShortcutRecorder::LabeledShortcutRecorder(const QString& label, ShortcutName name,
                                                 std::shared_ptr<ShortcutStore> store,
                                                 const QString& placeholder,
                                                 std::optional<QString> helperText,
                                                 bool allowsMouseButtons, bool allowsFnKey,
                                                 QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    auto* text = new QLabel(label, this);
    text->setTextFormat(Qt::PlainText);
    row->addWidget(text);
    row->addStretch();
    auto* recorder = new ShortcutRecorderView(std::move(name), std::move(store), placeholder,
                                              allowsMouseButtons, allowsFnKey, this);
    text->setBuddy(recorder);  // the label names the field to assistive technology
    row->addWidget(recorder);
    column->addLayout(row);
    auto* refusal = new QLabel(this);
    refusal->setObjectName(QStringLiteral("refusal"));
    refusal->setTextFormat(Qt::PlainText);
    refusal->setWordWrap(true);
    refusal->setFont(Theme::Typography::caption());
    // Tokens, so that a change of the appearance draws the captions anew in it.
    setTokenTextColor(refusal, Theme::System::red());
    refusal->hide();
    column->addWidget(refusal);
    recorder->setOnChange([recorder, refusal] {
        const auto& why = recorder->model().refusal();
        refusal->setText(why ? QString::fromStdString(*why) : QString());
        refusal->setVisible(why.has_value());
    });
    if (helperText) {
        auto* helper = new QLabel(*helperText, this);
        helper->setObjectName(QStringLiteral("helperText"));
        helper->setTextFormat(Qt::PlainText);
        helper->setFont(Theme::Typography::caption());
        setTokenTextColor(helper, Theme::Colors::textSecondary());
        column->addWidget(helper);
    }
}

}  // namespace velto

/*
 * Builds the settings for recording, realtime voice, what follows a transcription, the floating
 * window and history. Edits go out through bind, or as dedicated actions for audio retention and
 * speaker labeling, and render writes the resulting state back into the widgets. The signals
 * connected here are ones Qt emits for user input, not for values set by code, so a render does
 * not send its own values out again.
 */
#include "Velto/Windows/Settings/BehaviorPage.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

#include "Velto/DesignSystem/AccentToggle.h"

namespace velto {

using Setting = SettingsFeature::Setting;

BehaviorPage::BehaviorPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                           QWidget* parent)
    : SettingsPage(router, environment, parent) {
    auto& recording = section(QStringLiteral("Recording"));
    pause_ = toggle(recording, QStringLiteral("Pause playback while recording"),
                    Setting::pausePlaybackDuringRecording);
    recording.addWidget(caption(QString::fromUtf8(
        "Pauses media players while you dictate and resumes them afterwards. Velto does not "
        "inspect or sync what\u2019s playing.")));

    auto& realtime = section(QStringLiteral("Realtime Mode"));
    voice_ = picker(realtime, QStringLiteral("Assistant voice"));
    // The lowercase id is kept as item data and the capitalised form is only for display: "alloy"
    // is listed as "Alloy" but stored as "alloy". Taking label[0] relies on each id being
    // non-empty.
    for (const char* v : {"alloy", "ash", "ballad", "coral", "echo", "sage", "marin", "cedar",
                          "verse", "shimmer"}) {
        QString label = QString::fromUtf8(v);
        label[0] = label[0].toUpper();
        voice_->addItem(label, QString::fromUtf8(v));
    }
    // Uses activated rather than currentIndexChanged, which would also fire when render selects
    // the stored voice.
    connect(voice_, &QComboBox::activated, this, [this](int index) {
        bind(Setting::realtimeConversationVoice, voice_->itemData(index).toString().toStdString());
    });
    realtime.addWidget(caption(QStringLiteral("Used only for Beta realtime conversation mode.")));

    auto& after = section(QStringLiteral("After Transcription"));
    // A toggle added here also needs its line in render, which is where it gets its state.
    autoPaste_ = toggle(after, QStringLiteral("Auto-paste to active application"), Setting::autoPaste);
    copy_ = toggle(after, QStringLiteral("Copy to clipboard"), Setting::copyToClipboard);
    save_ = toggle(after, QStringLiteral("Save to history"), Setting::saveToHistory);
    showResult_ = toggle(after, QStringLiteral("Show result window"), Setting::showResultWindow);

    auto& floating = section(QStringLiteral("Floating Window"));
    keepOpen_ = toggle(floating, QStringLiteral("Keep window open after transcription"),
                       Setting::keepWindowOpen);
    // One container for the name, slider and value, so render can hide the row as a whole when the
    // window stays open.
    dismissRow_ = new QWidget;
    auto* row = new QHBoxLayout(dismissRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(QStringLiteral("Auto-dismiss after")));
    dismiss_ = new QSlider(Qt::Horizontal);
    dismiss_->setObjectName(QStringLiteral("Auto-dismiss after"));
    // Whole seconds; QSlider clamps what it is given to this range, so the handle stays between 1
    // and 10.
    dismiss_->setRange(1, 10);
    row->addWidget(dismiss_, 1);
    dismissValue_ = new QLabel;
    dismissValue_->setObjectName(QStringLiteral("dismissValue"));
    dismissValue_->setMinimumWidth(30);
    row->addWidget(dismissValue_);
    connect(dismiss_, &QSlider::sliderMoved, this,
            [this](int seconds) { bind(Setting::autoDismissDelay, double(seconds)); });
    // Covers the keyboard, the wheel and clicks in the groove. Qt emits this before value() is
    // updated, so the new position is read instead: a step right from 5 gives sliderPosition() 6
    // while value() is still 5. A drag triggers it too, and the isSliderDown check leaves that to
    // sliderMoved above, so a move is not bound twice.
    connect(dismiss_, &QSlider::actionTriggered, this, [this](int) {
        if (!dismiss_->isSliderDown())
            bind(Setting::autoDismissDelay, double(dismiss_->sliderPosition()));
    });
    floating.addWidget(dismissRow_);

    auto& history = section(QStringLiteral("History"));
    // Captures by reference because it is called only within this constructor. The handler inside
    // outlives it and therefore copies box and setting.
    auto intPicker = [&](const QString& label, Setting setting,
                         std::initializer_list<std::pair<const char*, int>> options) {
        auto* box = picker(history, label);
        for (const auto& [text, value] : options)
            box->addItem(QString::fromUtf8(text), qint64(value));
        connect(box, &QComboBox::activated, this, [this, box, setting](int index) {
            bind(setting, std::int64_t(box->itemData(index).toLongLong()));
        });
        return box;
    };
    // "Forever" is stored as 0 days, just as "Unlimited" below is 0 items, so code reading these
    // settings must not take 0 as "keep nothing".
    days_ = intPicker(QStringLiteral("Keep history for"), Setting::historyDays,
                      {{"7 days", 7}, {"30 days", 30}, {"90 days", 90}, {"1 year", 365}, {"Forever", 0}});
    items_ = intPicker(QStringLiteral("Maximum items"), Setting::maxHistoryItems,
                       {{"50", 50}, {"100", 100}, {"500", 500}, {"Unlimited", 0}});
    retention_ = picker(history, QStringLiteral("Keep last N audio recordings"));
    for (int n : {10, 20, 50, 100}) retention_->addItem(QString::number(n), qint64(n));
    connect(retention_, &QComboBox::activated, this, [this](int index) {
        send(SettingsFeature::audioRetentionLimitChanged{retention_->itemData(index).toLongLong()});
    });
    history.addWidget(caption(QStringLiteral(
        "Audio is kept for the most recent recordings. Older recordings will lose audio features.")));
    // Made directly instead of through toggle because a click sends its own action rather than
    // binding a Setting.
    speakers_ = new AccentToggle(QStringLiteral("Speaker labeling"), AccentToggleStyle::regular,
                                 environment.clock);
    speakers_->setObjectName(QStringLiteral("Speaker labeling"));
    connect(speakers_, &QAbstractButton::clicked, this,
            [this](bool on) { send(SettingsFeature::speakerLabelingToggled{on}); });
    history.addWidget(speakers_);
    history.addWidget(caption(QStringLiteral(
        "Adds speaker labels to saved history when possible. Requires saving audio.")));
    error_ = errorLabel();
    history.addWidget(error_);
}

void BehaviorPage::render(const SettingsFeature::State& s) {
    setToggle(pause_, s.settings.pausePlaybackDuringRecording);
    selectData(voice_, QString::fromStdString(s.settings.realtimeConversationVoice));
    setToggle(autoPaste_, s.settings.autoPaste);
    setToggle(copy_, s.settings.copyToClipboard);
    setToggle(save_, s.settings.saveToHistory);
    setToggle(showResult_, s.settings.showResultWindow);
    setToggle(keepOpen_, s.settings.keepWindowOpen);
    dismissRow_->setVisible(!s.settings.keepWindowOpen);
    // Cuts a fraction off, so 3.7 becomes 3, and the slider and the text beside it are set from
    // the same whole number.
    const auto delay = static_cast<long long>(s.settings.autoDismissDelay);
    // During a drag the handle is left to the user, so a render caused by the drag's own bind
    // cannot pull it away; the text still follows the state.
    if (!dismiss_->isSliderDown()) dismiss_->setValue(int(delay));
    dismissValue_->setText(QString::number(delay) + "s");
    selectData(days_, qint64(s.settings.historyDays));
    selectData(items_, qint64(s.settings.maxHistoryItems));
    selectData(retention_, qint64(s.settings.audioRetentionLimit));
    setToggle(speakers_, s.settings.speakerLabelingEnabled);
    showError(error_, errorFor(SettingsErrorOrigin::behavior));
}

}  // namespace velto

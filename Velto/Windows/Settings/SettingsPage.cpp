/*
 * Builds the scrolling column that settings pages fill with headers, sections, toggles and
 * pickers, and supplies the palette and the helpers that put state into those controls. The
 * constructor creates the column that headers and sections are appended to, so they appear in the
 * order of the calls. Changes flow out through a toggle's click and back in through the helpers,
 * which avoid raising the signals that would send a shown value out again. Layouts and most
 * widgets start without a parent and get one when their layout joins the column.
 */
#include "Velto/Windows/Settings/SettingsPage.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Velto/DesignSystem/AccentToggle.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto {

namespace {

void setTextColor(QWidget* widget, const core::DynamicColor& color) {
    setTokenTextColor(widget, color);
}

}  // namespace

// Button text treats a single ampersand as a shortcut mark: "R&D" would lose it and underline the
// D. Doubled to "R&&D", it is drawn as "R&D".
QString literalButtonText(const std::string& text) {
    return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Colours are resolved while this runs, so a palette made earlier keeps its old ones after the
// appearance changes and has to be built again.
QPalette settingsPalette() {
    QPalette p;
    const QColor window = toQColor(Theme::Colors::background());
    const QColor field = toQColor(Theme::System::controlBackground());
    const QColor text = toQColor(Theme::Colors::textPrimary());
    // Both groups get the same colours, so controls look alike whether or not their window is
    // active.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, field);
        p.setColor(group, QPalette::AlternateBase, toQColor(Theme::Colors::secondaryBackground()));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, field);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::PlaceholderText, toQColor(Theme::Colors::textTertiary()));
        p.setColor(group, QPalette::Highlight, toQColor(Theme::Colors::accent()));
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::ToolTipBase, field);
        p.setColor(group, QPalette::ToolTipText, text);
        // The bevel shades derive from the field colour: 130 multiplies its brightness by 1.3, and
        // 160 in darker divides it by 1.6.
        p.setColor(group, QPalette::Light, field.lighter(130));
        p.setColor(group, QPalette::Midlight, field.lighter(115));
        p.setColor(group, QPalette::Mid, toQColor(Theme::System::separator()));
        p.setColor(group, QPalette::Dark, field.darker(160));
        p.setColor(group, QPalette::Shadow, QColor(0, 0, 0, 90));
    }
    // Only the text roles fade; window, base and button keep their enabled colours, so a disabled
    // control differs by its lettering.
    const QColor disabled = toQColor(Theme::Colors::textTertiary());
    p.setColor(QPalette::Disabled, QPalette::Window, window);
    p.setColor(QPalette::Disabled, QPalette::Base, field);
    p.setColor(QPalette::Disabled, QPalette::Button, field);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

SettingsPage::SettingsPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                           QWidget* parent)
    : QWidget(parent), router_(router), environment_(environment) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // Lets the content follow the viewport's width, which is what gives word-wrapped captions a
    // width to wrap to.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(24);
    // Keeps the sections together at the top when the page is taller than they are.
    column_->setAlignment(Qt::AlignTop);
    scroll->setWidget(content);
    outer->addWidget(scroll);
}

// Returns the inner layout, heading already in it, for the caller to add controls to. The column
// owns it, so the reference holds as long as the column keeps it. Items inside sit 8 apart,
// against 24 between sections.
QVBoxLayout& SettingsPage::section(const QString& title) {
    auto* box = new QVBoxLayout;
    box->setSpacing(8);
    auto* heading = new QLabel(title);
    heading->setFont(Theme::Typography::headline());
    box->addWidget(heading);
    column_->addLayout(box);
    return *box;
}

void SettingsPage::header(const QString& title, const QString& subtitle) {
    auto* box = new QVBoxLayout;
    box->setSpacing(4);
    auto* heading = new QLabel(title);
    heading->setFont(Theme::Typography::title2());
    box->addWidget(heading);
    auto* line = new QLabel(subtitle);
    line->setFont(Theme::Typography::callout());
    setTextColor(line, Theme::Colors::textSecondary());
    box->addWidget(line);
    column_->addLayout(box);
}

// The label doubles as the object name, by which the control can be looked up; two toggles with
// one label would share it.
AccentToggle* SettingsPage::toggle(QVBoxLayout& into, const QString& label,
                                   SettingsFeature::Setting setting) {
    auto* control = new AccentToggle(label, AccentToggleStyle::regular, environment_.clock);
    control->setObjectName(label);
    // Only the user's clicks send; render() setting the value does not.
    QObject::connect(control, &QAbstractButton::clicked, this,
                     [this, setting](bool on) { bind(setting, on); });
    into.addWidget(control);
    return control;
}

// Returns an empty box with nothing connected: the caller adds the items and listens for changes.
// Items need user data if selectData is to find them.
QComboBox* SettingsPage::picker(QVBoxLayout& into, const QString& label) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(label));
    row->addStretch();
    auto* box = new QComboBox;
    box->setObjectName(label);
    themeDropDownList(*box);
    row->addWidget(box);
    into.addLayout(row);
    return box;
}

QLabel* SettingsPage::caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps Qt from reading markup in the string, so "<b>" appears as typed.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Theme::Typography::caption());
    setTextColor(label, Theme::Colors::textSecondary());
    return label;
}

QLabel* SettingsPage::errorLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("error"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Theme::Typography::caption());
    setTextColor(label, Theme::System::red());
    // Starts hidden and takes no room until showError has a message for it.
    label->hide();
    return label;
}

// Fit for every render: an equal value leaves the toggle alone, and a new one raises toggled
// rather than the clicked signal that bind hangs on.
void SettingsPage::setToggle(AccentToggle* toggle, bool on) {
    if (toggle->isChecked() != on) toggle->setChecked(on);
}

// The blocker lasts to the end of the function, so listeners do not take the new index for the
// user's choice. A value no item carries makes findData return -1, which leaves the box with
// nothing selected.
void SettingsPage::selectData(QComboBox* box, const QVariant& value) {
    const QSignalBlocker quiet(box);
    box->setCurrentIndex(box->findData(value));
}

// Whether there is an error decides visibility, not its text: an empty string still shows the
// label, while no value clears and hides it.
void SettingsPage::showError(QLabel* label, const std::optional<std::string>& error) {
    label->setText(error ? QString::fromStdString(*error) : QString());
    label->setVisible(error.has_value());
}

// Takes from the front until the layout is empty. Deletion waits for the event loop because a
// row's own button may have set off the rebuild, and its signal must finish first.
void SettingsPage::clearRows(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // Without a parent the widget counts as a window of its own until it is deleted, so it
            // is hidden beforehand.
            widget->hide();
            widget->setParent(nullptr);  // out of the page at once: a lookup finds the new rows
            widget->deleteLater();
        }
        // takeAt gives the item to the caller; deleting it does not delete the widget it held.
        delete item;
    }
}

}  // namespace velto

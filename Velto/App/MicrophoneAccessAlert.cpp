/*
 * Supplies two callbacks: one shows a permission alert as a modal message box and answers with the
 * chosen button's index, the other opens a settings URL. The microphone settings URL is first
 * turned into a desktop program's command line, and when that comes back empty the URL itself goes
 * to the desktop's handler. Neither callback captures anything.
 */
#include "Velto/App/MicrophoneAccessAlert.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "Velto/Audio/AudioPermissions.h"

namespace velto {

std::vector<std::string> microphoneSettingsCommand(const std::string& url) {
    if (url != AudioPermissions::microphoneSettingsURL) return {};
    // The desktop's sound settings, where the input device and its access are managed.
    if (!QStandardPaths::findExecutable("gnome-control-center").isEmpty())
        return {"gnome-control-center", "sound"};
    // Reached only when gnome-control-center is not found, so the order decides which program
    // opens when both are installed.
    if (!QStandardPaths::findExecutable("pavucontrol").isEmpty()) return {"pavucontrol", "--tab=4"};
    return {};
}

void installMicrophoneAccessAlert() {
    AudioPermissions::Environment env;
    env.presentAlert = [](const PermissionAlert& alert) {
        QMessageBox box;
        box.setIcon(QMessageBox::Warning);
        box.setText(QString::fromStdString(alert.messageText));
        box.setInformativeText(QString::fromStdString(alert.informativeText));
        // Kept in the order of alert.buttons, because a button's position here is the answer.
        std::vector<QPushButton*> buttons;
        for (std::size_t i = 0; i < alert.buttons.size(); ++i)
            buttons.push_back(
                box.addButton(QString::fromStdString(alert.buttons[i]),
                              i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
        if (!buttons.empty()) box.setDefaultButton(buttons.front());
        box.exec();
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
        // No added button matched: the last index answers, so two buttons give 1 and none gives
        // -1.
        return static_cast<int>(buttons.size()) - 1;
    };
    env.openURL = [](const std::string& url) {
        auto command = microphoneSettingsCommand(url);
        if (!command.empty()) {
            QStringList arguments;
            // Element 0 is the program, so the arguments start at 1.
            for (std::size_t i = 1; i < command.size(); ++i)
                arguments << QString::fromStdString(command[i]);
            return QProcess::startDetached(QString::fromStdString(command[0]), arguments);
        }
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    AudioPermissions::shared().install(std::move(env));
}

}  // namespace velto

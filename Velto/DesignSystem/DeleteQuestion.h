#pragma once

#include <QMessageBox>
#include <QPushButton>

namespace velto {

// A question before a deletion that cannot be undone, with a destructive "Delete" and Cancel:
// Cancel answers Return as it answers Escape. Qt makes the first button of the button box the
// default, and the box puts a destructive button before Cancel whatever the order they were
// added in, so Return deleted; "Delete" is still a click (or Space) away.
inline void answerReturnWithCancel(QMessageBox& box) {
    QAbstractButton* cancel = box.button(QMessageBox::Cancel);
    box.setDefaultButton(qobject_cast<QPushButton*>(cancel));
    box.setEscapeButton(cancel);
}

}  // namespace velto

#pragma once
// A modal card over the window with a title, a scrollable body and text buttons on the right.

#include <QString>
#include <QStringList>

#include <functional>

class ModalBarrier;
class QWidget;

namespace screens {

struct DialogAction {
    QString text;
    std::function<void()> run;  // runs before the dialog closes; may be empty
};

// Opens the dialog and returns its barrier (owned by the window; deleted when it closes).
// The barrier's object name is `objectName` so tests and the shell can find it.
ModalBarrier *openMessageDialog(const QString &objectName, const QString &title, const QString &body,
                                const QList<DialogAction> &actions);

// Card styling shared with the language dialog.
QWidget *dialogCard(const QString &title, QWidget **bodyHost);

}  // namespace screens

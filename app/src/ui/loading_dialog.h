#pragma once
// Modal loading dialogs kept as a stack: close() closes the most recently opened one.

#include <QObject>
#include <QPointer>
#include <QString>
#include <vector>

class QDialog;

class LoadingDialogStack : public QObject {
    Q_OBJECT
public:
    static LoadingDialogStack &instance();
    void open(const QString &text = {});
    // Closes the most recently opened dialog; does nothing when none is open.
    void close();
    int count() const { return static_cast<int>(dialogs_.size()); }

private:
    LoadingDialogStack() = default;
    std::vector<QPointer<QDialog>> dialogs_;
};

#pragma once
// Modal loading dialogs kept as a stack: close() closes the most recently opened one.

#include <QObject>
#include <QPointer>
#include <QString>
#include <vector>

class QWidget;

class LoadingDialogStack : public QObject {
    Q_OBJECT
public:
    static LoadingDialogStack &instance();
    void open(const QString &text = {});
    // Closes the most recently opened dialog; does nothing when none is open.
    void close();
    // Dialogs still open.
    int count() const;
    // The most recently opened dialog still open, or null.
    QWidget *top() const;

private:
    LoadingDialogStack() = default;
    std::vector<QPointer<QWidget>> dialogs_;
};

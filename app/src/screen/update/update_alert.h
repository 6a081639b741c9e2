#pragma once
// The update alert: an iOS-style card with title, message, prompt, optional release notes and
// the buttons IGNORE / LATER / UPDATE NOW, in English or Chinese by the current language.

#include "update/appcast.h"

#include <QDialog>

class QPushButton;

struct UpdateAlertTexts {
    QString title, message, prompt, releaseNotes, ignore, later, updateNow;
};

class UpdateAlert : public QDialog {
    Q_OBJECT
public:
    enum Choice { None, Ignore, Later, UpdateNow };

    UpdateAlert(const AppcastItem &item, const QString &appName, const QString &installedVersion,
                QWidget *parent = nullptr);

    // Texts for a language ("zh" gives Chinese; anything else English), placeholders filled.
    static UpdateAlertTexts texts(const QString &languageCode, const QString &appName, const QString &installedVersion,
                                  const QString &storeVersion);

    QPushButton *ignoreButton() const { return ignore_; }
    QPushButton *laterButton() const { return later_; }
    QPushButton *updateButton() const { return update_; }
    Choice choice() const { return choice_; }

signals:
    void chosen(UpdateAlert::Choice choice);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void choose(Choice c);
    QPushButton *ignore_;
    QPushButton *later_;
    QPushButton *update_;
    Choice choice_ = None;
};

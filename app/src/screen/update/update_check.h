#pragma once
// The update check of the main window: reads the feed and shows the alert when one is due.

#include "update/appcast.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

class QWidget;
class UpdateAlert;

class UpdateCheck : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kAlertIntervalSecs = appcast::kAlertIntervalSecs;

    // `dialogParent` is where the alert is shown.
    UpdateCheck(QWidget *dialogParent, QObject *parent = nullptr);

    QUrl feedUrl() const { return feedUrl_; }
    void setFeedUrl(const QUrl &url) { feedUrl_ = url; }
    QString currentVersion() const { return currentVersion_; }
    void setCurrentVersion(const QString &v) { currentVersion_ = v; }

    // Whether `item` earns an alert at `now`: newer than the running version, not ignored,
    // no alert within the last three days.
    bool shouldAlert(const AppcastItem &item, const QDateTime &now) const;

    // Reads the feed and shows the alert when shouldAlert says so; failures only reach the log.
    QCoro::Task<> check();

    // The alert on screen, or null.
    UpdateAlert *alert() const;

signals:
    // The check ended: with an alert shown or without.
    void finished(bool alerted);
    void alertShown(UpdateAlert *alert);

private:
    QWidget *dialogParent_;
    QUrl feedUrl_;
    QString currentVersion_;
    QPointer<UpdateAlert> alert_;
};

#pragma once
// Hand-off of a command-line link from a second copy to the running one over a local socket.
// The running copy (the holder of the single-instance lock) listens; a second copy sends its
// link before it exits.

#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `key` identifies the running copy (the work directory: one copy per user and directory).
    explicit SingleInstance(const QString &key, QObject *parent = nullptr);

    // The socket name used for `key`.
    static QString serverName(const QString &key);

    // Running copy: starts listening. Only the lock holder calls this, so a stale socket left by
    // a crashed copy can be removed first.
    bool listen();

    // Second copy: delivers `link` to the running copy; waits at most `timeoutMs` for it to
    // appear and accept. True when the whole link was written. An empty link asks the running
    // copy to show its window.
    static bool sendLink(const QString &key, const QString &link, int timeoutMs = 3000);

    // The link of our own command line with a scheme the program handles ("pellowmere", "clash").
    static QString commandLineLink(const QStringList &arguments);

signals:
    void linkReceived(const QString &link);
    // A second copy started without a link.
    void showRequested();

private:
    QString key_;
    QLocalServer *server_ = nullptr;
};

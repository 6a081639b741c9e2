#pragma once
// Reads the core controller's live feeds for the screens: the log and traffic streams (one JSON
// object per line of a chunked response) and the connection list (a snapshot each interval, as
// the controller serves it over plain HTTP). ClashService owns the one instance; screens ask for
// a feed while they show and let it go when hidden, so nothing is read that nobody shows.

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

#include <QNetworkReply>
class QTimer;

// Splits a byte stream into lines; a line cut by a chunk boundary waits for its rest.
class LineSplitter {
public:
    // The complete lines in `bytes` and what was held back before; "\r\n" and "\n" both end one.
    QList<QByteArray> feed(const QByteArray &bytes);
    qsizetype pending() const { return rest_.size(); }
    // A line longer than this is dropped whole: a broken peer cannot grow the buffer without end.
    static constexpr qsizetype kMaxLine = 4 * 1024 * 1024;

private:
    QByteArray rest_;
    bool skipping_ = false;
};

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };
QString logLevelName(LogLevel level);  // "debug", "info", "warning", "error"
std::optional<LogLevel> logLevelFrom(const QString &name);

struct LogEntry {
    LogLevel level = LogLevel::Info;
    QString text;
    QDateTime time;  // when the client read it
};

struct TrafficSample {
    qint64 up = 0;  // bytes in the last second
    qint64 down = 0;
};

struct ConnectionRecord {
    QString id;
    QString network;  // "tcp" / "udp"
    QString inbound;  // "HTTP", "Socks5", "Mixed"
    QString host;
    QString destinationIP;
    QString destinationPort;
    QString sourceIP;
    QString sourcePort;
    QString process;
    QString rule;
    QString rulePayload;
    QStringList chains;  // as the core lists it: the node first, the outermost group last
    qint64 upload = 0;
    qint64 download = 0;
    QDateTime start;
};

struct ConnectionsSnapshot {
    qint64 uploadTotal = 0;
    qint64 downloadTotal = 0;
    QList<ConnectionRecord> connections;
};

// Parsers of one feed message; nullopt (with `why`) for anything not of the documented shape.
std::optional<LogEntry> parseLogLine(const QByteArray &line, QString *why = nullptr);
std::optional<TrafficSample> parseTrafficLine(const QByteArray &line, QString *why = nullptr);
std::optional<ConnectionsSnapshot> parseConnections(const QByteArray &body, QString *why = nullptr);

class ControllerFeed : public QObject {
    Q_OBJECT
public:
    explicit ControllerFeed(QObject *parent = nullptr);
    ~ControllerFeed() override;

    // Each feed runs while at least one holder wants it.
    void acquireLogs();
    void releaseLogs();
    void acquireTraffic();
    void releaseTraffic();
    void acquireConnections();
    void releaseConnections();

    // Lines at and above this level; the log stream reconnects when it changes.
    void setLogLevel(LogLevel level);
    LogLevel logLevel() const { return logLevel_; }
    void setConnectionsInterval(int ms);

    bool logsRunning() const { return logsReply_ != nullptr; }
    bool trafficRunning() const { return trafficReply_ != nullptr; }
    bool connectionsRunning() const { return pollTimer_ != nullptr; }

    // DELETE /connections/{id} and DELETE /connections; false (with feedError) when refused.
    QCoro::Task<bool> closeConnection(QString id);
    QCoro::Task<bool> closeAllConnections();

signals:
    void logLine(const LogEntry &entry);
    void traffic(const TrafficSample &sample);
    void connections(const ConnectionsSnapshot &snapshot);
    // A feed that broke off or answered wrong; it is tried again after a short wait.
    void feedError(const QString &feed, const QString &why);

private:
    QNetworkReply *openStream(const QString &pathAndQuery, LineSplitter *splitter,
                              void (ControllerFeed::*onLine)(const QByteArray &), const QString &feed,
                              quint64 *generation);
    void startLogs();
    void stopLogs();
    void startTraffic();
    void stopTraffic();
    void startConnections();
    void stopConnections();
    void onLogLine(const QByteArray &line);
    void onTrafficLine(const QByteArray &line);
    QCoro::Task<> pollConnections();

    int logHolders_ = 0, trafficHolders_ = 0, connectionHolders_ = 0;
    LogLevel logLevel_ = LogLevel::Info;
    int intervalMs_ = 1000;
    QPointer<QNetworkReply> logsReply_, trafficReply_;
    LineSplitter logSplitter_, trafficSplitter_;
    QTimer *pollTimer_ = nullptr;
    bool polling_ = false;
    quint64 logsGeneration_ = 0, trafficGeneration_ = 0;  // bumped when a stream is stopped on purpose
};

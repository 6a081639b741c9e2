#pragma once
// Helpers of the core-service tests: a loopback HTTP server, free ports, and the set-up that
// gives each test process its own work directory and controller port.

#include "foundation/app_settings.h"
#include "foundation/preferences.h"
#include "generated_bindings/native_library.h"
#include "service/clash_service.h"
#include "test_support.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>
#include <gtest/gtest.h>
#include "platform/file_lock.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#ifndef Q_OS_WIN
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace clashtest {

// One canned answer.
struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray extraHeaders;  // "Name: value\r\n" lines
    bool noContentLength = false;
    qint64 streamBytes = 0;  // when > 0, this many bytes of 'x' are streamed instead of body
    int delayMs = 0;         // wait this long before answering
    qint64 pauseAfter = -1;  // when >= 0, send this much of the body, then the rest once resume() is called
};

// A tiny HTTP/1.1 server on 127.0.0.1 with an OS-chosen port. One request per connection.
class HttpServer : public QObject {
public:
    HttpServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server_.nextPendingConnection()) serve(s);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path); }
    void route(const QString &path, Reply reply) { routes_[path] = std::move(reply); }
    // Request headers (lower-case names) of the last request for each path.
    QHash<QString, QHash<QByteArray, QByteArray>> seen;
    int hits(const QString &path) const { return hits_.value(path); }
    // Sends the rest of every body held back by Reply::pauseAfter.
    void resume() {
        for (auto &send : paused_) send();
        paused_.clear();
    }
    int pausedCount() const { return paused_.size(); }

private:
    void serve(QTcpSocket *s) {
        auto buf = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s, buf] {
            buf->append(s->readAll());
            const int end = buf->indexOf("\r\n\r\n");
            if (end < 0) return;
            const QList<QByteArray> lines = buf->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            const QString path = QString::fromUtf8(first.value(1));
            QHash<QByteArray, QByteArray> headers;
            for (int i = 1; i < lines.size(); ++i) {
                const int c = lines[i].indexOf(':');
                if (c > 0) headers.insert(lines[i].left(c).trimmed().toLower(), lines[i].mid(c + 1).trimmed());
            }
            seen[path] = headers;
            hits_[path] += 1;
            buf->clear();
            const Reply r = routes_.value(path, Reply{404, "not found"});
            if (r.delayMs > 0) {
                QPointer<QTcpSocket> guard(s);
                QTimer::singleShot(r.delayMs, this, [this, guard, r] {
                    if (guard) answer(guard, r);
                });
                return;
            }
            answer(s, r);
        });
    }
    void answer(QTcpSocket *s, const Reply &r) {
        {
            QByteArray head =
                "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\nConnection: close\r\n" + r.extraHeaders;
            const qint64 length = r.streamBytes > 0 ? r.streamBytes : r.body.size();
            if (!r.noContentLength) head += "Content-Length: " + QByteArray::number(length) + "\r\n";
            s->write(head + "\r\n");
            if (r.streamBytes > 0) {
                auto left = std::make_shared<qint64>(r.streamBytes);
                auto pump = [s, left] {
                    // Keep a bounded amount queued so a slow reader sees a steady stream.
                    while (*left > 0 && s->bytesToWrite() < 1024 * 1024) {
                        const qint64 n = qMin<qint64>(*left, 256 * 1024);
                        s->write(QByteArray(static_cast<int>(n), 'x'));
                        *left -= n;
                    }
                    if (*left == 0) {
                        *left = -1;
                        s->disconnectFromHost();
                    }
                };
                QObject::connect(s, &QTcpSocket::bytesWritten, s, pump);
                pump();
            } else if (r.pauseAfter >= 0) {
                s->write(r.body.left(r.pauseAfter));
                QPointer<QTcpSocket> guard(s);
                paused_.push_back([guard, rest = r.body.mid(r.pauseAfter)] {
                    if (!guard) return;
                    guard->write(rest);
                    guard->disconnectFromHost();
                });
            } else {
                s->write(r.body);
                s->disconnectFromHost();
            }
        }
    }
    QTcpServer server_;
    QHash<QString, Reply> routes_;
    QHash<QString, int> hits_;
    QList<std::function<void()>> paused_;
};

// A port nothing listens on right now, chosen by the OS. Off Windows the socket that got it stays
// bound, never listening, until the process ends: the OS then hands the port to no other process
// in between, while the core's listeners and Qt's servers (both set SO_REUSEADDR) may take it.
inline int freePort() {
#ifdef Q_OS_WIN
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
#else
    static std::mutex mu;
    static std::vector<int> held;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return 0;
    }
    std::lock_guard lk(mu);
    held.push_back(fd);
    return ntohs(a.sin_port);
#endif
}

// The core these tests run against: the one next to the test binary, or the one a test named.
// A core that does not load fails the test that needs it, with the loader's reason.
inline QString coreLoadFailure() {
    NativeLibrary &ffi = clashFFI();
    if (ffi.load(ClashService::coreLibraryForTesting())) return {};
    return ffi.errorString().isEmpty() ? QStringLiteral("the core did not load") : ffi.errorString();
}

#define REQUIRE_REAL_CORE()                                                             \
    do {                                                                                \
        const QString why_ = clashtest::coreLoadFailure();                              \
        ASSERT_TRUE(why_.isEmpty()) << "libclash did not load: " << why_.toStdString(); \
    } while (0)

// gsettings writes reach dconf only through a session bus; scripts/test-all provides one.
inline bool haveSessionBus() { return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"); }

// dconf writes through its service (which uses the session's config folder) but reads the
// calling process's config folder; the test runner gives this process a private one, so point
// the reads back at the session's (the default under HOME).
inline void useSessionConfigHome() { qunsetenv("XDG_CONFIG_HOME"); }

// The desktop settings are one store for every test process: take turns.
class DconfTurn {
public:
    DconfTurn() {
        const QString path = QDir::homePath() + "/.pellowmere-dconf-tests.lock";
        for (int i = 0; i < 1200 && !lock_.tryLock(path); ++i) QThread::msleep(100);
    }
    bool held() const { return lock_.isLocked(); }

private:
    FileLock lock_;
};

// Gives this process its own work directory, controller port and listener ports.
inline QString prepareServiceEnv() {
    const QString support = pmtest::tempDir() + "/support-" + QUuid::createUuid().toString(QUuid::Id128);
    ClashService::setApplicationSupportDirForTesting(support);
    qputenv("PELLOWMERE_CONTROLLER_PORT", QByteArray::number(freePort()));
    AppSettings::reload();
    Preferences &p = Preferences::instance();
    p.clear();
    p.setInt("http-port", freePort());
    p.setInt("socks-port", freePort());
    p.setInt("mixed-port", freePort());
    ClashService::setExitHandler([](int code) { ADD_FAILURE() << "unexpected exit " << code; });
    clashFFI().setRecordCalls(true);
    return support + "/orlenby";
}

// A ClashService the test starts; closed and deleted when the test ends.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { work = prepareServiceEnv(); }
    void TearDown() override {
        if (service) {
            service->closeClashDaemon();
            delete service;
        }
    }
    ClashService *start() {
        service = new ClashService();
        EXPECT_TRUE(service->coreLoaded());
        EXPECT_TRUE(pmtest::runValue(service->init()).has_value());
        return service;
    }
    // initDaemon has run once the core's settings have been read.
    bool daemonUp() {
        return pmtest::waitFor([&] { return service->coreConfig().has_value(); }, 15000);
    }
    QString work;
    ClashService *service = nullptr;
};

inline QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

// Files a download or conversion stages before the profile is replaced.
inline QStringList stagingFiles(const QString &dir) { return QDir(dir).entryList({"*.tmp"}, QDir::Files); }

// Runs this test binary with one (disabled) helper test; returns the process, started.
inline std::unique_ptr<QProcess> startHelper(const QString &test, const QStringList &extraArgs,
                                             const QHash<QString, QString> &env) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (auto it = env.begin(); it != env.end(); ++it) e.insert(it.key(), it.value());
    p->setProcessEnvironment(e);
    QStringList args{"--gtest_also_run_disabled_tests", "--gtest_filter=" + test};
    args << extraArgs;
    p->start(QCoreApplication::applicationFilePath(), args);
    p->waitForStarted(10000);
    return p;
}

}  // namespace clashtest

#include "demo_panel.h"

#include "test_support.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <gtest/gtest.h>

#include <csignal>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace pmtest {

DemoPanel::~DemoPanel() { stop(); }

bool DemoPanel::start(const QStringList &extraArgs, const std::optional<Json> &data) {
    static int started = 0;
    const int serial = ++started;
    const QString portPath = QStringLiteral("%1/panel-port-%2").arg(tempDir()).arg(serial);
    QStringList args{"--listen", "127.0.0.1:0", "--port-file", portPath};
    if (data) {
        const QString dataFile = QStringLiteral("%1/panel-data-%2.json").arg(tempDir()).arg(serial);
        QFile f(dataFile);
        if (f.open(QIODevice::WriteOnly)) f.write(jsonText(*data).toUtf8());
        args << "--data" << dataFile;
    }
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    // A crashed test must not leave its panel running.
#ifdef Q_OS_LINUX
    process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    process_.start(QStringLiteral(PM_BIN_DIR "/demo-panel"), args + extraArgs);
    if (!process_.waitForStarted(10000)) {
        ADD_FAILURE() << "demo-panel did not start: " << process_.errorString().toStdString();
        return false;
    }
    // Generous: under wine on a busy machine the panel takes seconds to start. The file appears
    // whole by a rename, but wine may still refuse to open it for a moment after.
    bool readable = false;
    waitFor(
        [&] {
            QFile f(portPath);
            if (f.open(QIODevice::ReadOnly)) {
                readable = true;
                port_ = quint16(f.readAll().trimmed().toUInt());
            }
            return port_ != 0 || process_.state() == QProcess::NotRunning;
        },
        60000);
    if (!port_)
        ADD_FAILURE() << "demo-panel did not report its port (port file " << (readable ? "read" : "not readable")
                      << ", panel " << (process_.state() == QProcess::NotRunning ? "ended" : "running")
                      << ", exit code " << process_.exitCode() << ")";
    return port_ != 0;
}

void DemoPanel::stop() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();  // our own child, by its handle
        process_.waitForFinished(5000);
    }
}

Json DemoPanel::call(const QByteArray &verb, const QString &path, const std::optional<Json> &body) {
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest req(QUrl(base() + path));
    QByteArray payload;
    if (body) {
        payload = jsonText(*body).toUtf8();
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    }
    QNetworkReply *reply = nam.sendCustomRequest(req, verb, payload);
    waitFor([&] { return reply->isFinished(); }, 10000);
    const auto parsed = parseJson(reply->readAll());
    reply->deleteLater();
    return parsed.value_or(Json());
}

QStringList DemoPanel::requestedPaths() {
    QStringList out;
    for (const auto &r : requests()) {
        QString p = qstr(r.value("path", std::string()));
        if (p.startsWith("/api/v1/")) p = p.mid(8);
        out << p.section('?', 0, 0);
    }
    return out;
}

}  // namespace pmtest

#include "world_support.h"

#include "test_support.h"

#include "foundation/service_registry.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "service/dialog_service.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace pmtest {

DemoPanel::~DemoPanel() { stop(); }

bool DemoPanel::start(const QStringList &extraArgs) {
    static int started = 0;
    const QString portPath = QStringLiteral("%1/panel-port-%2").arg(tempDir()).arg(++started);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    // A crashed test must not leave its panel running.
#ifdef Q_OS_LINUX
    process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    process_.start(QStringLiteral(PM_BIN_DIR "/demo-panel"),
                   QStringList{"--listen", "127.0.0.1:0", "--port-file", portPath} + extraArgs);
    if (!process_.waitForStarted(10000)) {
        ADD_FAILURE() << "demo-panel did not start";
        return false;
    }
    waitFor([&] { return QFile::exists(portPath) || process_.state() == QProcess::NotRunning; }, 10000);
    QFile f(portPath);
    if (f.open(QIODevice::ReadOnly)) port_ = quint16(f.readAll().trimmed().toUInt());
    if (!port_) ADD_FAILURE() << "demo-panel did not report its port";
    return port_ != 0;
}

void DemoPanel::stop() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();  // our own child, by its handle
        process_.waitForFinished(5000);
    }
}

QStringList DemoPanel::requestedPaths() {
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(base() + "/__control/requests")));
    waitFor([&] { return reply->isFinished(); }, 10000);
    const QJsonArray data = QJsonDocument::fromJson(reply->readAll()).object().value("data").toArray();
    reply->deleteLater();
    QStringList out;
    for (const auto &r : data) {
        QString p = r.toObject().value("path").toString();
        if (p.startsWith("/api/v1/")) p = p.mid(8);
        out << p.section('?', 0, 0);
    }
    return out;
}

bool run(QCoro::Task<> task, int timeoutMs) {
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
        co_await std::move(t);
        *d = true;
    }(std::move(task), done);
    return waitFor([&] { return *done; }, timeoutMs);
}

Services registerServices() {
    ServiceRegistry &reg = ServiceRegistry::instance();
    Services out;
    auto clash = std::make_unique<ClashService>();
    run([](ClashService *c) -> QCoro::Task<> { co_await c->init(); }(clash.get()));
    out.clash = reg.put(std::move(clash));
    auto dialogs = std::make_unique<DialogService>();
    run(dialogs->init());
    reg.put(std::move(dialogs));
    auto v2 = std::make_unique<V2boardService>();
    run([](V2boardService *s) -> QCoro::Task<> { co_await s->init(); }(v2.get()));
    out.v2 = reg.put(std::move(v2));
    return out;
}

}  // namespace pmtest

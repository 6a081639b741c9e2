#include "panel_support.h"

#include "foundation/app_settings.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "http/http_request.h"
#include "main/startup.h"
#include "platform/credential_store.h"
#include "platform/launcher.h"
#include "service/v2board_service.h"
#include "ui/navigator.h"

#include <qt6keychain/keychain.h>

#include <QCoroSignal>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QStackedWidget>
#include <QTemporaryDir>

namespace paneltest {

DemoPanel::DemoPanel(const std::optional<Json> &data) {
    static int serial = 0;
    const QString dir = pmtest::tempDir();
    const QString portFile = dir + QStringLiteral("/panel-port-%1").arg(++serial);
    QStringList args{"--listen", "127.0.0.1:0", "--port-file", portFile};
    if (data) {
        const QString dataFile = dir + QStringLiteral("/panel-data-%1.json").arg(serial);
        QFile f(dataFile);
        if (f.open(QIODevice::WriteOnly)) f.write(jsonText(*data).toUtf8());
        args << "--data" << dataFile;
    }
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(PM_BIN_DIR "/demo-panel"), args);
    if (!process_.waitForStarted(10000)) {
        ADD_FAILURE() << "demo-panel did not start: " << process_.errorString().toStdString();
        return;
    }
    pmtest::waitFor([&] { return QFile::exists(portFile) || process_.state() == QProcess::NotRunning; }, 10000);
    QFile f(portFile);
    if (f.open(QIODevice::ReadOnly)) port_ = quint16(f.readAll().trimmed().toUInt());
    if (!port_) ADD_FAILURE() << "demo-panel did not report its port";
}

DemoPanel::~DemoPanel() {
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
    pmtest::waitFor([&] { return reply->isFinished(); }, 10000);
    const auto parsed = parseJson(reply->readAll());
    reply->deleteLater();
    return parsed.value_or(Json());
}

QStringList DemoPanel::requestedPaths() {
    QStringList out;
    for (const auto &r : requests()) {
        QString p = qstr(r.value("path", std::string()));
        if (p.startsWith("/api/v1/")) p = p.mid(8);
        out << p;
    }
    return out;
}

bool run(QCoro::Task<> task, int timeoutMs) {
    auto done = std::make_shared<bool>(false);
    auto wrapper = [](QCoro::Task<> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
        co_await std::move(t);
        *d = true;
    }(std::move(task), done);
    const bool ok = pmtest::waitFor([&] { return *done; }, timeoutMs);
    EXPECT_TRUE(ok) << "task did not finish";
    return ok;
}

ToastRecorder::ToastRecorder() {
    connect(&Overlay::instance(), &Overlay::shown, this, [this](Overlay::Kind kind, const QString &text) { shown.push_back({kind, text}); });
}
bool ToastRecorder::sawText(const QString &text) const { return indexOf(text) >= 0; }
int ToastRecorder::indexOf(const QString &text) const {
    for (int i = 0; i < shown.size(); ++i) if (shown[i].text == text) return i;
    return -1;
}

namespace {
QStringList *g_lines = nullptr;
QtMessageHandler g_previous = nullptr;
void capture(QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
    if (g_lines) g_lines->push_back(msg);
    if (g_previous) g_previous(type, ctx, msg);
}
}  // namespace

LogRecorder::LogRecorder() {
    g_lines = new QStringList;
    g_previous = qInstallMessageHandler(capture);
}
LogRecorder::~LogRecorder() {
    qInstallMessageHandler(g_previous);
    delete g_lines;
    g_lines = nullptr;
}
QStringList LogRecorder::lines() const { return *g_lines; }
bool LogRecorder::contains(const QString &part) const {
    for (const auto &l : *g_lines) if (l.contains(part)) return true;
    return false;
}

namespace {
// Payment pages go through the application's launcher: record them there too.
class RecordingLauncher : public Launcher {
public:
    explicit RecordingLauncher(UrlRecorder *into) : into_(into) {}
    bool canLaunch(const QUrl &) const override { return true; }
    bool launch(const QUrl &url) override {
        into_->open(url);
        return true;
    }

private:
    UrlRecorder *into_;
};
}  // namespace

UrlRecorder::UrlRecorder() {
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
    Launcher::setCurrent(std::make_unique<RecordingLauncher>(this));
}
UrlRecorder::~UrlRecorder() {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    Launcher::setCurrent(nullptr);
}

std::optional<QString> keychainRead(const QString &key) {
    QKeychain::ReadPasswordJob job(CredentialStore::serviceName());
    job.setAutoDelete(false);
    job.setKey(key);
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, [&] { done = true; });
    job.start();
    pmtest::waitFor([&] { return done; }, 10000);
    if (!done || job.error() != QKeychain::NoError) return std::nullopt;
    return job.textData();
}

void useOwnKeychainEntries() {
    CredentialStore::setServiceNameForTesting(QStringLiteral("Pellowmere-test-%1").arg(QCoreApplication::applicationPid()));
}

ServiceWorld::ServiceWorld(const DemoPanel &panel) {
    useOwnKeychainEntries();
    qputenv("PELLOWMERE_SITE_DISCOVERY_URL", (panel.base() + "/").toUtf8());
    AppSettings::reload();
    ServiceRegistry::instance().clear();
    HttpRequest::resetForTesting();
    HttpRequest::setTimeLimitsForTesting({HttpRequest::kTimeLimitMs, HttpRequest::kTimeLimitMs, HttpRequest::kTimeLimitMs});
    CredentialStore::instance().resetForTesting();
    run(CredentialStore::instance().remove("Authorization"));
    run(CredentialStore::instance().remove("password"));
    Preferences::instance().clear();
    Overlay::instance().dismiss();
    while (Navigator::instance().depth() > 0) {
        QWidget *w = Navigator::instance().top();
        Navigator::instance().host()->removeWidget(w);
        w->deleteLater();
    }
    // The services and screens push these by name; what they show is the screens' tests' matter.
    startup::registerRoutes();
    if (!Navigator::instance().hasScreen("MyHomePage")) Navigator::instance().registerScreen("MyHomePage", [] { return new QWidget; });
    clash = new RecordingClashService;
    ServiceRegistry::instance().put<ClashService>(std::unique_ptr<ClashService>(clash));
    service = ServiceRegistry::instance().put(std::make_unique<V2boardService>());
}

ServiceWorld::~ServiceWorld() {
    // Let operations started without waiting end against the still-running panel first.
    QElapsedTimer quiet;
    quiet.start();
    pmtest::waitFor([&] {
        if (HttpRequest::inFlight() > 0) quiet.restart();
        return quiet.elapsed() > 250;
    }, 15000);
    HttpRequest::resetForTesting();
    ServiceRegistry::instance().clear();
}

}  // namespace paneltest

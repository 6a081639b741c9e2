#include "account_world.h"

#include "foundation/app_settings.h"
#include "foundation/service_registry.h"
#include "main/startup.h"
#include "screen/my_home_page.h"
#include "service/v2board_service.h"
#include "ui/main_window.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <gtest/gtest.h>

namespace accounttest {

World &world() {
    static World *w = [] {
        auto *made = new World;
        qAddPostRoutine([] {
            ServiceRegistry::instance().clear();
            world().panel.stop();
        });
        // The guest settings fail twice: at discovery and at the first sign-up screen's own try.
        made->panel.start(
            {"--fault",
             R"({"path": "guest/comm/config", "kind": "status", "status": 500, "message": "busy", "times": 2})"});
        clashtest::prepareServiceEnv();
        qputenv("PELLOWMERE_SITE_DISCOVERY_URL", (made->panel.base() + "/").toUtf8());
        AppSettings::reload();
        MyHomePage::setUpdateCheckEnabled(false);
        made->window = new MainWindow;
        made->window->setPreventClose(true);
        made->window->resize(700, 800);
        Overlay::instance().attach(made->window);
        startup::registerRoutes();
        Navigator::instance().registerScreen("MyHomePage", [] { return new MyHomePage; });
        made->v2 = pmtest::registerServices().v2;
        // As at start-up: the main view comes after the services it watches.
        Navigator::instance().replaceAllNamed("MyHomePage");
        made->window->show();
        // Without a stored session nothing is checked; the start-up requests end, and the tests
        // start from the main view.
        pmtest::ServiceWorld::waitQuiet();
        while (Navigator::instance().depth() > 1) Navigator::instance().pop();
        Overlay::instance().dismiss();
        return made;
    }();
    return *w;
}

Json control(const QByteArray &verb, const QString &path, const Json &body) {
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest req(QUrl(world().panel.base() + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const QByteArray payload = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
    QNetworkReply *reply = nam.sendCustomRequest(req, verb, payload);
    pmtest::waitFor([&] { return reply->isFinished(); }, 10000);
    const QByteArray text = reply->readAll();
    reply->deleteLater();
    const Json parsed = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "control " << path.toStdString() << ": " << text.toStdString();
    return parsed.is_object() ? parsed.value("data", Json()) : Json();
}

int requestsTo(const QString &path) { return int(world().panel.requestedPaths().count(path)); }
void clearRequests() { control("DELETE", "/__control/requests"); }

QString codeFor(const QString &email) {
    const Json code = control("GET", "/__control/codes?email=" + email);
    return code.is_string() ? QString::fromStdString(code.get<std::string>()) : QString();
}

}  // namespace accounttest

#include "shop_world.h"

#include "core_world.h"
#include "recorders.h"
#include "test_support.h"

#include "foundation/app_settings.h"
#include "foundation/service_registry.h"
#include "platform/launcher.h"
#include "service/clash_service.h"
#include "service/v2board_service.h"
#include "ui/main_window.h"
#include "ui/modal_barrier.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTest>
#include <gtest/gtest.h>

namespace shoptest {

namespace {
World *g_world = nullptr;

class WorldTeardown : public ::testing::Environment {
public:
    void TearDown() override {
        if (!g_world) return;
        Launcher::setCurrent(nullptr);
        g_world->panel.stop();
        if (g_world->clash) pmtest::run(g_world->clash->closeClashDaemon(), 10000);
        ServiceRegistry::instance().clear();
        delete g_world->window;
        g_world->window = nullptr;
    }
};
const bool g_teardownRegistered = (::testing::AddGlobalTestEnvironment(new WorldTeardown), true);
}  // namespace

World &world() {
    static World *w = [] {
        auto *made = new World;
        clashtest::prepareServiceEnv();
        made->panel.start();
        qputenv("PELLOWMERE_SITE_DISCOVERY_URL", (made->panel.base() + "/").toUtf8());
        AppSettings::reload();
        Launcher::setCurrent(std::make_unique<pmtest::RecordingLauncher>(&made->launched));
        made->window = new MainWindow;
        made->window->resize(700, 800);
        Overlay::instance().attach(made->window);
        const pmtest::Services services = pmtest::registerServices();
        made->clash = services.clash;
        made->v2 = services.v2;
        Navigator::instance().registerScreen("MyHomePage", [] { return new QWidget; });
        Navigator::instance().registerScreen("LoginPage", [] { return new QWidget; });
        Navigator::instance().replaceAllNamed("MyHomePage");
        made->window->show();
        pmtest::waitFor([made] { return made->clash->coreConfig().has_value(); }, 20000);
        pmtest::waitFor([made] { return !made->v2->siteUrl().apiurl.isEmpty(); }, 20000);
        g_world = made;
        return made;
    }();
    return *w;
}

Json call(const QByteArray &verb, const QString &path, const std::optional<Json> &body) {
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest req(QUrl(world().panel.base() + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply =
        nam.sendCustomRequest(req, verb, body ? QByteArray::fromStdString(body->dump()) : QByteArray());
    pmtest::waitFor([&] { return reply->isFinished(); }, 10000);
    const QByteArray raw = reply->readAll();
    reply->deleteLater();
    return parseJson(raw).value_or(Json());
}

bool signInNewUser(const QString &email, const Json &set) {
    Json fields{{"password", "password123"},
                {"plan_id", nullptr},
                {"expired_at", 0},
                {"transfer_enable", 0},
                {"u", 0},
                {"d", 0},
                {"balance", 0},
                {"banned", 0}};
    for (auto it = set.begin(); it != set.end(); ++it) fields[it.key()] = it.value();
    call("POST", "/__control/users", Json{{"email", email.toStdString()}, {"set", fields}});
    V2boardService *v2 = world().v2;
    // The account refresh after a login ends with the bot's name: wait for that one.
    const int refreshes = world().panel.requestedPaths().count("user/telegram/getBotInfo");
    pmtest::run(v2->login(email, "password123"));
    if (!v2->isLogin() || v2->email() != email) return false;
    return pmtest::waitFor([&] { return world().panel.requestedPaths().count("user/telegram/getBotInfo") > refreshes; },
                           30000) &&
           v2->fetchState(V2boardService::kOrders) == V2boardService::FetchState::Loaded && !v2->payMethods().isEmpty();
}

void cancelPending() {
    V2boardService *v2 = world().v2;
    pmtest::run(v2->getOrdersDetails());
    for (const OrderDetailEntity &o : v2->ordersDetails())
        if (o.status.ifSet() && *o.status.ifSet() == 0)
            pmtest::run([](V2boardService *s, QString no) -> QCoro::Task<> { co_await s->cancelOrder(no); }(
                                                              v2, o.tradeNo.value()));
}

ModalBarrier *openBarrier(const QString &name, int timeoutMs) {
    ModalBarrier *found = nullptr;
    pmtest::waitFor(
        [&] {
            found = nullptr;
            for (QWidget *w : QApplication::allWidgets()) {
                auto *b = qobject_cast<ModalBarrier *>(w);
                if (b && b->objectName() == name && b->isVisible()) found = b;
            }
            return found != nullptr;
        },
        timeoutMs);
    return found;
}

void click(QWidget *w) {
    if (!w) {
        ADD_FAILURE() << "nothing to click";
        return;
    }
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

Toasts::Toasts() {
    connect(&Overlay::instance(), &Overlay::shown, this, [this](Overlay::Kind kind, const QString &text) {
        seen.push_back({kind, text});
    });
}

}  // namespace shoptest

// The panel's HTTP layer over real HTTP against the stand-in panel: addresses, headers, bodies,
// time limits, error replies and the loading toast.
#include "recorders.h"
#include "world_support.h"

#include "foundation/app_settings.h"
#include "http/http_client.h"
#include "http/http_request.h"
#include "platform/credential_store.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"

#include <QFile>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace pmtest;

namespace {

// A listener whose accept queue is full: new connections are never set up.
class Blackhole {
public:
    Blackhole() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 3; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(c, F_SETFL, O_NONBLOCK);
            ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~Blackhole() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
    std::vector<int> fillers_;
};

QCoro::Task<> postAndMark(Json body, QString path, bool *done) {
    co_await HttpUtils::post(std::move(body), std::move(path));
    *done = true;
}

class HttpLayer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(panel.running());
        world = std::make_unique<ServiceWorld>(panel);
        // Bind the client to the discovered API address, then start from a quiet panel.
        ASSERT_TRUE(run(world->service->getSiteUrl()));
        ASSERT_FALSE(world->service->siteUrl().apiurl.isEmpty());
        ASSERT_TRUE(pmtest::waitFor([&] { return !panel.requestedPaths().filter("guest/comm/config").isEmpty(); }));
        pmtest::waitFor([] { return HttpRequest::inFlight() == 0; });
        HttpRequest::resetForTesting();
        panel.clearRequests();
        Announcer::instance().dismissNotice();
    }
    void TearDown() override {
        world.reset();
        HttpRequest::setTimeLimitsForTesting(
            {HttpRequest::kTimeLimitMs, HttpRequest::kTimeLimitMs, HttpRequest::kTimeLimitMs});
    }
    Json lastRequest() {
        const Json all = panel.requests();
        return all.empty() ? Json() : all.back();
    }
    StartedPanel panel;
    std::unique_ptr<ServiceWorld> world;
};

TEST(HttpAddress, JoinsBaseAndPathByTheRules) {
    struct Row {
        const char *base, *path, *expected;
    } rows[] = {
        {"http://127.0.0.1:9/api/v1/", "user/info", "http://127.0.0.1:9/api/v1/user/info"},
        {"http://127.0.0.1:9/api/v1/", "/guest/comm/config", "http://127.0.0.1:9/api/v1/guest/comm/config"},
        {"http://127.0.0.1:9/api/v1", "/user/info", "http://127.0.0.1:9/api/v1/user/info"},
        {"http://127.0.0.1:9/api/v1/", "https://other.example/x", "https://other.example/x"},
        {"http://127.0.0.1:9/api/v1/", "user/../guest/./comm/config", "http://127.0.0.1:9/api/v1/guest/comm/config"},
        {"http://127.0.0.1:9/a/", "user/plan/fetch?id=2", "http://127.0.0.1:9/a/user/plan/fetch?id=2"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(HttpRequest::joinAddress(r.base, r.path).toString().toStdString(), std::string(r.expected))
            << r.base << " + " << r.path;
    }
    EXPECT_EQ(toString(HttpMethod::delete_), "HttpMethod.delete");
    EXPECT_EQ(httpMethodVerb(HttpMethod::patch), QByteArray("PATCH"));
}

TEST_F(HttpLayer, EveryRequestCarriesVersionAndAnEmptyTokenWhenNoneIsStored) {
    const auto data = runValue(HttpUtils::get("/guest/comm/config"));
    ASSERT_TRUE(data.has_value() && data->has_value());
    EXPECT_EQ((**data)["is_email_verify"], 1);
    const Json req = lastRequest();
    EXPECT_EQ(req["path"], "/api/v1/guest/comm/config");  // one slash between base and path
    EXPECT_EQ(req["headers"]["version"], "1.0.0");
    ASSERT_TRUE(req["headers"].contains("authorization"));
    EXPECT_EQ(req["headers"]["authorization"], "");
}

TEST_F(HttpLayer, PostBodyIsJsonInKeyOrderAndTheStoredTokenGoesRaw) {
    run(CredentialStore::instance().write("Authorization", "tok.en.value"));
    Json body = Json::object();
    body["email"] = "a@b.example";
    body["password"] = "x";
    body["invite_code"] = nullptr;
    body["n"] = 3.0;
    runValue(HttpUtils::post(body, "passport/auth/register"));
    const Json req = lastRequest();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["body"], R"({"email":"a@b.example","password":"x","invite_code":null,"n":3.0})");
    EXPECT_EQ(req["headers"]["authorization"], "tok.en.value");
    EXPECT_NE(qstr(req["headers"]["content-type"].get<std::string>()).indexOf("application/json"), -1);
}

TEST_F(HttpLayer, GoesDirectEvenWhenTheApplicationHasAProxy) {
    QTcpServer deadProxy;
    ASSERT_TRUE(deadProxy.listen(QHostAddress::LocalHost));
    const quint16 proxyPort = deadProxy.serverPort();
    deadProxy.close();  // nothing listens there any more
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxyPort));
    const auto data = runValue(HttpUtils::get("/guest/comm/config"));
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(data->has_value());
}

TEST_F(HttpLayer, ErrorRepliesBecomeToastsWithTheirMessage) {
    struct Row {
        Json fault;
        qint64 code;
        QString toast;
    } rows[] = {
        {Json{{"path", "user/info"}, {"kind", "status"}, {"status", 403}, {"message", "未登录或登陆已过期"}}, 403,
         "未登录或登陆已过期"},
        {Json{{"path", "user/info"}, {"kind", "status"}, {"status", 500}, {"message", "订阅计划不存在"}}, 500,
         "订阅计划不存在"},
        {Json{{"path", "user/info"}, {"kind", "html"}, {"status", 502}}, 502, "HTTP 502 Bad Gateway"},
        {Json{{"path", "user/info"}, {"kind", "body"}, {"status", 503}, {"body", "{\"message\": 7}"}}, 503,
         "HTTP 503 Service Unavailable"},
        {Json{{"path", "user/info"}, {"kind", "drop"}}, -1, "Unknown Error"},
    };
    for (const auto &r : rows) {
        panel.clearFaults();
        panel.fault(r.fault);
        LogRecorder log;
        NoticeRecorder toasts;
        const auto data = runValue(HttpUtils::get("user/info"));
        ASSERT_TRUE(data.has_value());
        EXPECT_FALSE(data->has_value()) << r.toast.toStdString();
        ASSERT_FALSE(toasts.shown.isEmpty()) << r.toast.toStdString();
        EXPECT_EQ(toasts.shown.back().kind, NoticeKind::Error);
        EXPECT_EQ(toasts.shown.back().text, r.toast);
        EXPECT_TRUE(log.contains(QStringLiteral("HttpException: code=%1, msg=%2").arg(r.code).arg(r.toast)))
            << r.toast.toStdString();
        EXPECT_TRUE(log.contains("httpException1111"));
    }
}

TEST_F(HttpLayer, ARefusedTokenLeavesTheStoredTokenInPlace) {
    run(CredentialStore::instance().write("Authorization", "not-a-session"));
    NoticeRecorder toasts;
    const auto data = runValue(HttpUtils::get("user/info"));
    EXPECT_FALSE(data->has_value());
    EXPECT_TRUE(toasts.sawText("未登录或登陆已过期"));
    EXPECT_EQ(runValue(CredentialStore::instance().read("Authorization"))->value_or(""), "not-a-session");
}

TEST_F(HttpLayer, SuccessWithoutUsableDataIsNothingWithoutToast) {
    const Json rows[] = {
        Json{{"path", "user/info"}, {"kind", "malformed"}},
        Json{{"path", "user/info"}, {"kind", "body"}, {"body", "[1,2]"}},
        Json{{"path", "user/info"}, {"kind", "body"}, {"body", "{\"total\": 1}"}},
        Json{{"path", "user/info"}, {"kind", "body"}, {"content_type", "text/html"}, {"body", "<p>hi</p>"}},
    };
    for (const auto &fault : rows) {
        panel.clearFaults();
        panel.fault(fault);
        NoticeRecorder toasts;
        const auto data = runValue(HttpUtils::get("user/info"));
        EXPECT_FALSE(data->has_value()) << fault.dump();
        EXPECT_TRUE(toasts.shown.isEmpty()) << fault.dump();
    }
}

TEST_F(HttpLayer, TimeLimitsMapToTheirOwnCodes) {
    Blackhole blackhole;
    struct Row {
        const char *name;
        HttpTimeLimits limits;
        std::function<QCoro::Task<std::optional<Json>>()> request;
        qint64 code;
        QString msg;
    } rows[] = {
        {"connect",
         {400, 60000, 60000},
         [&] {
             return HttpRequest::instance().request(
                 HttpMethod::get, QStringLiteral("http://127.0.0.1:%1/x").arg(blackhole.port()), true, false);
         },
         -408,
         "Connection Timeout"},
        {"send",
         {10000, 600, 60000},
         [&] {
             panel.fault(Json{{"path", "user/order/save"}, {"kind", "stall"}});
             Json big = Json::object();
             big["blob"] = std::string(64 * 1024 * 1024, 'a');
             return HttpRequest::instance().request(HttpMethod::post, "user/order/save", true, false, big);
         },
         -409,
         "Send Timeout"},
        {"receive",
         {10000, 10000, 400},
         [&] {
             panel.fault(Json{{"path", "user/info"}, {"kind", "hang"}});
             return HttpRequest::instance().request(HttpMethod::get, "user/info", true, false);
         },
         -410,
         "Receive Timeout"},
    };
    for (auto &r : rows) {
        panel.clearFaults();
        HttpRequest::setTimeLimitsForTesting(r.limits);
        LogRecorder log;
        NoticeRecorder toasts;
        const auto data = runValue(r.request(), 30000);
        ASSERT_TRUE(data.has_value()) << r.name;
        EXPECT_FALSE(data->has_value()) << r.name;
        EXPECT_TRUE(log.contains(QStringLiteral("HttpException: code=%1, msg=%2").arg(r.code).arg(r.msg)))
            << r.name << "\n"
            << log.lines().join('\n').toStdString();
        ASSERT_FALSE(toasts.shown.isEmpty()) << r.name;
        EXPECT_EQ(toasts.shown.back().text, r.msg) << r.name;
    }
}

// Replies a hostile panel sends: each ends the request with its own error instead of memory,
// time or hops without end. The deadline is shortened through its setting; the drip would take
// minutes.
TEST_F(HttpLayer, HostileRepliesEndWithTheirOwnError) {
    qputenv("PELLOWMERE_PANEL_DEADLINE_MS", "1500");
    AppSettings::reload();
    HttpRequest::resetForTesting();
    const qint64 big = 3 * HttpClient::kMaxReplyBytes;
    struct Row {
        const char *name;
        Json fault;
        qint64 code;
        QString toast;
    } rows[] = {
        {"oversize with a length", Json{{"path", "user/info"}, {"kind", "oversize"}, {"bytes", big}}, -413,
         tr_("The server's reply is too large")},
        {"oversize without a length",
         Json{{"path", "user/info"}, {"kind", "oversize"}, {"bytes", big}, {"length", false}}, -413,
         tr_("The server's reply is too large")},
        {"endless redirect", Json{{"path", "user/info"}, {"kind", "redirect"}}, -412,
         tr_("The server redirected too many times")},
        {"a byte every 200 ms", Json{{"path", "user/info"}, {"kind", "drip"}, {"ms", 200}}, -411,
         tr_("The server took too long to answer")},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        panel.clearFaults();
        panel.clearRequests();
        panel.fault(r.fault);
        LogRecorder log;
        NoticeRecorder toasts;
        const auto data = runValue(HttpUtils::get("user/info"), 30000);
        ASSERT_TRUE(data.has_value()) << "the request never ended";
        EXPECT_FALSE(data->has_value());
        ASSERT_FALSE(toasts.shown.isEmpty());
        EXPECT_EQ(toasts.shown.back().kind, NoticeKind::Error);
        EXPECT_EQ(toasts.shown.back().text, r.toast);
        EXPECT_TRUE(log.contains(QStringLiteral("HttpException: code=%1, msg=%2").arg(r.code).arg(r.toast)))
            << log.lines().join('\n').toStdString();
        EXPECT_LE(panel.requestedPaths().count("user/info"), 1 + HttpClient::kMaxRedirects);
    }
    qunsetenv("PELLOWMERE_PANEL_DEADLINE_MS");
    AppSettings::reload();
}

// Site discovery goes through its own client: the same cap and deadline hold there.
TEST_F(HttpLayer, HostileDiscoveryRepliesEndTheDiscovery) {
    qputenv("PELLOWMERE_PANEL_DEADLINE_MS", "1500");
    AppSettings::reload();
    const Json rows[] = {
        Json{{"path", "/"}, {"kind", "oversize"}, {"bytes", 3 * HttpClient::kMaxReplyBytes}, {"length", false}},
        Json{{"path", "/"}, {"kind", "drip"}, {"ms", 200}},
    };
    for (const auto &fault : rows) {
        panel.clearFaults();
        panel.fault(fault);
        V2boardService fresh;
        LogRecorder log;
        ASSERT_TRUE(run(fresh.getSiteUrl(), 30000)) << fault.dump() << ": discovery never ended";
        EXPECT_TRUE(fresh.siteUrl().apiurl.isEmpty()) << fault.dump();
        EXPECT_TRUE(log.contains("site discovery failed: HttpException: code=-41"))
            << log.lines().join('\n').toStdString();
    }
    qunsetenv("PELLOWMERE_PANEL_DEADLINE_MS");
    AppSettings::reload();
}

// A figure, not a check: the peak resident memory of a 120 MB user/info reply. Run alone:
// --gtest_also_run_disabled_tests --gtest_filter=HttpLayer.DISABLED_MeasurePeakMemoryOfA120MBReply
TEST_F(HttpLayer, DISABLED_MeasurePeakMemoryOfA120MBReply) {
    auto statusKb = [](const char *field) {
        QFile f("/proc/self/status");
        if (!f.open(QIODevice::ReadOnly)) return -1LL;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith(field)) return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
        return -1LL;
    };
    const qint64 before = statusKb("VmHWM:");
    panel.fault(Json{{"path", "user/info"}, {"kind", "oversize"}, {"bytes", 120000000}});
    const auto data = runValue(HttpUtils::get("user/info"), 120000);
    ASSERT_TRUE(data.has_value());
    std::printf("peak RSS before the reply %lld KiB, after %lld KiB\n", before, statusKb("VmHWM:"));
}

TEST_F(HttpLayer, LoadingToastNeverCoversAnError) {
    const QString loading = QStringLiteral("load......");  // the key, shown as such without a table
    // A POST failing at once: the error stays; the loading toast never comes after it. (On a busy
    // machine the answer may take longer than the loading delay, so loading may come first.)
    {
        panel.fault(Json{{"path", "passport/auth/forget"},
                         {"kind", "status"},
                         {"status", 500},
                         {"message", "邮箱验证码有误"},
                         {"times", 1}});
        NoticeRecorder toasts;
        runValue(HttpUtils::post(Json{{"email", "x@y.example"}}, "passport/auth/forget"));
        pmtest::waitFor([] { return false; }, HttpRequest::kLoadingDelayMs * 4);  // well past the loading delay
        ASSERT_FALSE(toasts.shown.isEmpty());
        EXPECT_EQ(toasts.shown.back().text, "邮箱验证码有误");
        EXPECT_EQ(toasts.indexOf("邮箱验证码有误"), int(toasts.shown.size()) - 1);  // shown once, last
        EXPECT_EQ(Announcer::instance().currentKind(), NoticeKind::Error);
    }
    // A slow POST failing: loading first, then the error, which stays.
    {
        panel.fault(Json{{"path", "passport/auth/forget"},
                         {"kind", "status"},
                         {"status", 500},
                         {"message", "邮箱验证码有误"},
                         {"ms", 800},
                         {"times", 1}});
        NoticeRecorder toasts;
        runValue(HttpUtils::post(Json{{"email", "x@y.example"}}, "passport/auth/forget"));
        pmtest::waitFor([] { return false; }, HttpRequest::kLoadingDelayMs * 4);
        ASSERT_EQ(toasts.shown.size(), 2);
        EXPECT_EQ(toasts.shown[0].text, loading);
        EXPECT_EQ(toasts.shown[1].text, "邮箱验证码有误");
        EXPECT_EQ(Announcer::instance().currentKind(), NoticeKind::Error);
    }
    // A slow POST still under way when another request fails: its loading toast stays away.
    {
        panel.fault(Json{{"path", "passport/comm/sendEmailVerify"}, {"kind", "delay"}, {"ms", 800}, {"times", 1}});
        panel.fault(
            Json{{"path", "user/info"}, {"kind", "status"}, {"status", 500}, {"message", "服务器错误"}, {"times", 1}});
        NoticeRecorder toasts;
        bool slowDone = false;
        auto slow = postAndMark(Json{{"email", "x@y.example"}}, "passport/comm/sendEmailVerify", &slowDone);
        runValue(HttpUtils::get("user/info"));
        ASSERT_TRUE(pmtest::waitFor([&] { return slowDone; }, 10000));
        const int error = toasts.indexOf("服务器错误");
        ASSERT_GE(error, 0);
        for (int i = error + 1; i < toasts.shown.size(); ++i) EXPECT_NE(toasts.shown[i].text, loading);
    }
    // A slow GET never shows it.
    {
        NoticeRecorder toasts;
        panel.fault(Json{{"path", "guest/comm/config"}, {"kind", "delay"}, {"ms", 500}, {"times", 1}});
        runValue(HttpUtils::get("/guest/comm/config"));
        EXPECT_FALSE(toasts.sawText(loading));
    }
}

TEST_F(HttpLayer, ARequestBeforeDiscoveryBindsTheClientToNothing) {
    // A fresh service whose site record is still empty: the client binds to an empty base.
    ServiceRegistry::instance().clear();
    ServiceRegistry::instance().put(std::make_unique<V2boardService>());
    HttpRequest::resetForTesting();
    NoticeRecorder toasts;
    EXPECT_FALSE(runValue(HttpUtils::get("user/info"))->has_value());
    EXPECT_EQ(HttpRequest::instance().baseUrl(), "");
    ASSERT_FALSE(toasts.shown.isEmpty());
    EXPECT_EQ(toasts.shown.back().text, "Unknown Error");
    world->service = nullptr;
}

// The connect limit is kept on the request's own connection: the panel sees one connection per
// request, never a second one to time the connect.
TEST(HttpClientConnections, OneConnectionPerRequest) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    int accepted = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = server.nextPendingConnection()) {
            ++accepted;
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                if (!s->readAll().contains("\r\n\r\n")) return;
                s->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\n{}");
                s->disconnectFromHost();
            });
        }
    });
    HttpClient client({5000, 5000, 5000});
    for (int i = 0; i < 3; ++i) {
        RequestOptions o;
        o.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort()));
        const auto out = runValue(client.fetch(o));
        ASSERT_TRUE(out.has_value());
        EXPECT_FALSE(out->error.has_value());
        EXPECT_EQ(out->response.statusCode, 200);
    }
    // Connections are accepted in order: once this last one is in, any earlier one is too.
    QTcpSocket last;
    last.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(pmtest::waitFor([&] { return accepted >= 4; }));
    EXPECT_EQ(accepted, 4);
}

}  // namespace

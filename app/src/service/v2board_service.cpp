#include "service/v2board_service.h"

#include "foundation/announcer.h"
#include "foundation/app_settings.h"
#include "foundation/detach.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "http/http_client.h"
#include "http/http_request.h"
#include "platform/credential_store.h"
#include "service/clash_service.h"
#include "tools/customlaunch.h"
#include "tools/helper.h"
#include "translation/clash_translation.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <limits>

namespace {
const QString kAuthorization = QStringLiteral("Authorization");
const QString kPassword = QStringLiteral("password");

// Runs one operation to its end; an error (a wrongly shaped reply, an unset field it needed) stops
// it there and is logged. Returns whether it ran through.
// The task is held by the caller: g++ 12 mishandles tasks passed by value into a coroutine.
QCoro::Task<bool> guarded(const char *name, QCoro::Task<> &step) {
    try {
        co_await step;
        co_return true;
    } catch (const std::exception &e) {
        debugLog(QString::fromLatin1(name) + " stopped: " + QString::fromUtf8(e.what()));
        co_return false;
    }
}

const Json &listOf(const Json &value, const char *what) {
    if (!value.is_array())
        throw JsonConvertError(std::string(what) + ": the reply is " + value.type_name() + ", not a list");
    return value;
}

template <class R>
QList<R> recordsOf(const Json &value, const char *what) {
    QList<R> out;
    for (const auto &element : listOf(value, what)) out.push_back(R::fromJson(element));
    return out;
}

bool expiresInFuture(qint64 expiredAt) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (expiredAt > std::numeric_limits<qint64>::max() / 1000) return true;
    if (expiredAt < std::numeric_limits<qint64>::min() / 1000) return false;
    return expiredAt * 1000 > now;
}
}  // namespace

V2boardService::V2boardService(QObject *parent) : Service(parent) {
    // The panel client takes the API address of the registered service at the moment it is made.
    HttpRequest::setBaseAddressSource([] {
        auto *registered = ServiceRegistry::instance().find<V2boardService>();
        return registered ? registered->siteUrl().apiurl : QString();
    });
}

// Marks one fetch as under way; it ends as failed unless the fetch says it stored its value
// (a failed request and a wrongly shaped reply alike).
class V2boardService::FetchTrack {
public:
    FetchTrack(V2boardService *service, QString what) : service_(service), what_(std::move(what)) {
        service_->setFetchState(what_, FetchState::Loading);
    }
    ~FetchTrack() {
        if (service_) service_->setFetchState(what_, ok ? FetchState::Loaded : FetchState::Failed);
    }
    FetchTrack(const FetchTrack &) = delete;
    FetchTrack &operator=(const FetchTrack &) = delete;
    bool ok = false;

private:
    QPointer<V2boardService> service_;
    QString what_;
};

void V2boardService::setFetchState(const QString &what, FetchState state) {
    if (fetchStates_.value(what, FetchState::NotLoaded) == state) return;
    fetchStates_.insert(what, state);
    emit fetchStateChanged(what);
}
V2boardService::~V2boardService() = default;

void V2boardService::setIsLogin(bool v) {
    if (isLogin_ == v) return;
    isLogin_ = v;
    emit isLoginChanged();
}
void V2boardService::setIsPaidPlan(bool v) {
    if (isPaidPlan_ == v) return;
    isPaidPlan_ = v;
    emit isPaidPlanChanged();
}
void V2boardService::setIsSubscribeValid(bool v) {
    if (isSubscribeValid_ == v) return;
    isSubscribeValid_ = v;
    emit isSubscribeValidChanged();
}
void V2boardService::setOrdering(bool v) {
    if (ordering_ == v) return;
    ordering_ = v;
    emit isOrderingChanged();
}
void V2boardService::setSiteUrl(SiteurlEntity v) {
    siteUrl_ = std::move(v);
    emit siteUrlChanged();
}

// ---- session and account ----

QCoro::Task<V2boardService *> V2boardService::init() {
    email_ = Preferences::instance().getString(QStringLiteral("email"));
    password_ = (co_await CredentialStore::instance().read(kPassword)).value_or(QString());
    emit emailChanged();
    emit passwordChanged();
    startDetached(getSiteUrl(), QStringLiteral("getSiteUrl"));
    co_return this;
}

QCoro::Task<> V2boardService::getSiteUrl() {
    // Its own client: no token, no "version", no interceptor, no connect limit.
    HttpClient discovery(
        HttpTimeLimits{0, kDiscoveryTimeLimitMs, kDiscoveryTimeLimitMs, AppSettings::get().panelDeadlineMs});
    RequestOptions options;
    options.url = AppSettings::get().siteDiscoveryUrl;
    options.headers.append({QByteArrayLiteral("User-Agent"), QByteArrayLiteral("clash")});
    const HttpOutcome outcome = co_await discovery.fetch(options);
    if (outcome.error) {
        debugLog("site discovery failed: " + HttpException::create(*outcome.error).toString());
        co_return;
    }
    const std::optional<Json> body = parseJson(outcome.response.body);
    if (!body || !body->is_object()) {
        debugLog(QStringLiteral("site discovery failed: the reply is not a JSON object"));
        co_return;
    }
    setSiteUrl(SiteurlEntity::fromJson(*body));
    startDetached(getGuestCommConfig(), QStringLiteral("getGuestCommConfig"));
    startDetached(checkLogin(), QStringLiteral("checkLogin"));
}

QCoro::Task<> V2boardService::checkLogin() {
    // Without a stored session there is nothing to check: a first start stays on the onboarding.
    const std::optional<QString> token = co_await CredentialStore::instance().read(kAuthorization);
    if (!token || token->isEmpty()) {
        debugLog(QStringLiteral("checkLogin: no stored session"));
        co_return;
    }
    const auto value = co_await HttpUtils::get(QStringLiteral("user/checkLogin"));
    if (!value) {
        Announcer::instance().route(RouteKind::Push, QStringLiteral("LoginPage"));
        co_return;
    }
    setIsLogin(true);
    startDetached(reload(), QStringLiteral("reload"));
}

QCoro::Task<> V2boardService::storeSession(const Json &loginData, QString email, QString password) {
    const AuthLoginEntity auth = AuthLoginEntity::fromJson(loginData);
    co_await CredentialStore::instance().write(kAuthorization, auth.authData.value());
    co_await setLoginCertificate(email, password);
    // One main window: the one under the login or sign-up screens stays (it turns to its tabs
    // with isLogin, keeping its tray hooks and selection); the screens over it go.
    Announcer::instance().route(RouteKind::PopToOrReplaceAll, QStringLiteral("MyHomePage"));
    startDetached(reload(), QStringLiteral("reload"));
}

QCoro::Task<> V2boardService::login(QString email, QString password) {
    Json body = Json::object();
    body["email"] = jsonString(email);
    body["password"] = jsonString(password);
    const auto value = co_await HttpUtils::post(body, QStringLiteral("passport/auth/login"));
    if (!value) co_return;
    setIsLogin(true);
    auto step = storeSession(*value, email, password);
    co_await guarded("login", step);
}

QCoro::Task<> V2boardService::setLoginCertificate(QString email, QString password) {
    email_ = email;
    password_ = password;
    emit emailChanged();
    emit passwordChanged();
    Preferences::instance().setString(QStringLiteral("email"), email);
    co_await CredentialStore::instance().write(kPassword, password);
}

QCoro::Task<> V2boardService::sigUp(QString email, QString password, QString emailCode) {
    Json body = Json::object();
    body["email"] = jsonString(email);
    body["password"] = jsonString(password);
    body["invite_code"] = nullptr;
    body["email_code"] = jsonString(emailCode);
    const auto value = co_await HttpUtils::post(body, QStringLiteral("passport/auth/register"));
    if (!value) co_return;
    setIsLogin(true);
    Preferences::instance().setBool(QStringLiteral("islogin"), true);
    auto step = storeSession(*value, email, password);
    co_await guarded("sigUp", step);
}

QCoro::Task<> V2boardService::sendEmaiVerify(QString email) {
    Json body = Json::object();
    body["email"] = jsonString(email);
    const auto value = co_await HttpUtils::post(body, QStringLiteral("passport/comm/sendEmailVerify"));
    if (!value) co_return;
    Announcer::instance().busy(emailSentNotice());
    emit emailVerifySent(email);
}

QCoro::Task<> V2boardService::forgetPassword(QString email, QString password, QString emailCode) {
    Json body = Json::object();
    body["email"] = jsonString(email);
    body["password"] = jsonString(password);
    body["email_code"] = jsonString(emailCode);
    const auto value = co_await HttpUtils::post(body, QStringLiteral("passport/auth/forget"));
    if (!value || !value->is_boolean() || !value->get<bool>()) co_return;
    Announcer::instance().busy(resetDoneNotice());
    // Back to the login screen the reset was opened from (the form with the new password goes);
    // a new one only when there is none.
    Announcer::instance().route(RouteKind::PopToOrPush, QStringLiteral("LoginPage"));
    emit passwordResetDone(email);
}

QCoro::Task<std::optional<QString>> V2boardService::quickUrl(QString redirect) {
    Json body = Json::object();
    body["redirect"] = jsonString(redirect);
    const auto value = co_await HttpUtils::post(body, QStringLiteral("passport/auth/getQuickLoginUrl"));
    if (!value || !value->is_string()) co_return std::nullopt;
    co_return qstr(value->get<std::string>());
}

QCoro::Task<> V2boardService::reload() {
    // In this order, each step on its own: a failed request or a wrongly shaped reply ends only its
    // step (logged by guarded), so a broken notices reply never keeps the subscription from coming.
    {
        auto step = fetchUserCommConfig();
        co_await guarded("getUserCommConfig", step);
    }
    {
        auto step = fetchUserInfo();
        co_await guarded("getUserInfo", step);
    }
    {
        auto step = fetchPlansList();
        co_await guarded("getPlansList", step);
    }
    {
        auto step = fetchNotices();
        co_await guarded("getNotices", step);
    }
    {
        auto step = fetchPayMethons();
        co_await guarded("getPayMethons", step);
    }
    {
        auto step = fetchOrdersDetails();
        co_await guarded("getOrdersDetails", step);
    }
    {
        auto step = fetchServersStatus();
        co_await guarded("getServersStatus", step);
    }
    {
        auto step = fetchInviteInfo();
        co_await guarded("inviteFetch", step);
    }
    {
        auto step = fetchSubscribe();
        co_await guarded("getSubscribe", step);
    }
    auto step = fetchBotInfo();
    co_await guarded("getBotInfo", step);
}

QCoro::Task<> V2boardService::getUserInfo() {
    auto step = fetchUserInfo();
    co_await guarded("getUserInfo", step);
}
QCoro::Task<> V2boardService::getUserCommConfig() {
    auto step = fetchUserCommConfig();
    co_await guarded("getUserCommConfig", step);
}
QCoro::Task<> V2boardService::getGuestCommConfig() {
    auto step = fetchGuestCommConfig();
    co_await guarded("getGuestCommConfig", step);
}
QCoro::Task<> V2boardService::getSubscribe() {
    auto step = fetchSubscribe();
    co_await guarded("getSubscribe", step);
}

QCoro::Task<> V2boardService::fetchUserInfo() {
    const auto value = co_await HttpUtils::get(QStringLiteral("user/info"));
    if (!value) co_return;
    userInfo_ = UserInfoEntity::fromJson(*value);
    // A panel user without any plan has "plan_id": null; such a user is not paying.
    const qint64 *plan = userInfo_.planId.ifSet();
    setIsPaidPlan(plan && *plan != 1);
    // Paid or free is known from here on; observers of the user info see both together.
    userInfoLoaded_ = true;
    emit userInfoChanged();
}

QCoro::Task<> V2boardService::fetchUserCommConfig() {
    const auto value = co_await HttpUtils::get(QStringLiteral("user/comm/config"));
    if (!value) co_return;
    userCommConfig_ = UserCommConfigEntity::fromJson(*value);
    emit userCommConfigChanged();
}

QCoro::Task<> V2boardService::fetchGuestCommConfig() {
    const auto value = co_await HttpUtils::get(QStringLiteral("/guest/comm/config"));
    if (!value) co_return;
    guestCommConfig_ = GuestCommConfigEntity::fromJson(*value);
    emit guestCommConfigChanged();
}

QCoro::Task<> V2boardService::fetchSubscribe() {
    FetchTrack track(this, kSubscribe);
    const auto value = co_await HttpUtils::get(QStringLiteral("user/getSubscribe"), false);
    if (!value) co_return;
    subScribe_ = SubScribeEntity::fromJson(*value);
    const SubScribeEntity &sub = *subScribe_;
    botInfo_.bind = QStringLiteral("/bind ") + sub.subscribeUrl.value();
    emit botInfoChanged();
    track.ok = true;

    // A panel account that never expires carries "expired_at": null; it means no end date, like 0.
    const auto expiry = value->find("expired_at");
    const bool noEndDate = expiry == value->end() || expiry->is_null();
    const qint64 expiredAt = noEndDate ? 0 : sub.expiredAt.value();
    const bool inTime = expiredAt == 0 || expiresInFuture(expiredAt);
    const bool trafficLeft = sub.u.value() + sub.d.value() < sub.transferEnable.value();
    if (!(inTime && trafficLeft)) {
        setIsSubscribeValid(false);
        co_return;
    }
    setIsSubscribeValid(true);
    const QString url = sub.subscribeUrl.value();
    if (auto *clash = ServiceRegistry::instance().find<ClashService>()) {
        // One profile per subscription, whatever language named it first.
        co_await clash->addProfile(clash->subscriptionName(url, tr_(QStringLiteral("Tessamund"))), url);
    } else {
        debugLog(QStringLiteral("getSubscribe: no ClashService to hand the subscription to"));
    }
}

// ---- commerce and community ----

QCoro::Task<> V2boardService::getPlansList() {
    auto step = fetchPlansList();
    co_await guarded("getPlansList", step);
}
QCoro::Task<> V2boardService::getNotices() {
    auto step = fetchNotices();
    co_await guarded("getNotices", step);
}
QCoro::Task<> V2boardService::getPayMethons() {
    auto step = fetchPayMethons();
    co_await guarded("getPayMethons", step);
}
QCoro::Task<> V2boardService::getOrdersDetails() {
    auto step = fetchOrdersDetails();
    co_await guarded("getOrdersDetails", step);
}
QCoro::Task<> V2boardService::getServersStatus() {
    auto step = fetchServersStatus();
    co_await guarded("getServersStatus", step);
}
QCoro::Task<> V2boardService::inviteFetch() {
    auto step = fetchInviteInfo();
    co_await guarded("inviteFetch", step);
}
QCoro::Task<> V2boardService::getBotInfo() {
    auto step = fetchBotInfo();
    co_await guarded("getBotInfo", step);
}

QCoro::Task<> V2boardService::fetchPlansList() {
    FetchTrack track(this, kPlans);
    const auto value = co_await HttpUtils::get(QStringLiteral("user/plan/fetch"));
    if (!value) co_return;
    QList<PlanEntity> plans = recordsOf<PlanEntity>(*value, "user/plan/fetch");
    track.ok = true;
    if (plans.isEmpty()) co_return;
    plansList_ = std::move(plans);
    emit plansListChanged();
}

QCoro::Task<> V2boardService::fetchNotices() {
    // The panel answers one page at a time; a short page is the last. A page that repeats an
    // earlier notice means the panel ignores the page number: stop there.
    FetchTrack track(this, kNotices);
    QList<NoticeEntity> all;
    QSet<qint64> seen;
    for (int page = 1; page <= kMaxNoticePages; ++page) {
        const auto value = co_await HttpUtils::get(QStringLiteral("user/notice/fetch?current=%1").arg(page));
        if (!value) co_return;
        const QList<NoticeEntity> items = recordsOf<NoticeEntity>(*value, "user/notice/fetch");
        bool repeated = false;
        for (const NoticeEntity &n : items) {
            const qint64 id = n.id.isSet() ? n.id.value() : -1 - all.size();
            if (seen.contains(id)) {
                repeated = true;
                continue;
            }
            seen.insert(id);
            all.push_back(n);
        }
        if (repeated || items.size() < kNoticesPerPage) break;
    }
    notices_ = std::move(all);
    emit noticesChanged();
    track.ok = true;
}

QCoro::Task<> V2boardService::fetchPayMethons() {
    FetchTrack track(this, kPayMethods);
    const auto value = co_await HttpUtils::get(QStringLiteral("user/order/getPaymentMethod"));
    if (!value) co_return;
    payMethods_ = recordsOf<PaymentMethodEntity>(*value, "user/order/getPaymentMethod");
    track.ok = true;
    emit payMethodsChanged();
}

QCoro::Task<> V2boardService::fetchOrdersDetails() {
    FetchTrack track(this, kOrders);
    const auto value = co_await HttpUtils::get(QStringLiteral("user/order/fetch"));
    if (!value) co_return;
    ordersDetails_ = recordsOf<OrderDetailEntity>(*value, "user/order/fetch");
    track.ok = true;
    emit ordersDetailsChanged();
}

QCoro::Task<> V2boardService::fetchServersStatus() {
    FetchTrack track(this, kServers);
    const auto value = co_await HttpUtils::get(QStringLiteral("user/server/fetch"));
    if (!value) co_return;
    // An empty list is the panel's answer for a user without a usable plan: it replaces the old
    // one, or an expired user would keep seeing servers as online.
    serversStatus_ = recordsOf<ServerEntity>(*value, "user/server/fetch");
    emit serversStatusChanged();
    track.ok = true;
}

QCoro::Task<> V2boardService::fetchInviteInfo() {
    FetchTrack track(this, kInvite);
    const auto value = co_await HttpUtils::get(QStringLiteral("user/invite/fetch"));
    if (!value) co_return;
    inviteInfo_ = InviteFetchEntityEntity::fromJson(*value);
    emit inviteInfoChanged();
    track.ok = true;
}

QCoro::Task<> V2boardService::createNewCode() {
    co_await HttpUtils::get(QStringLiteral("user/invite/save"));
    co_await inviteFetch();
}

QCoro::Task<> V2boardService::fetchBotInfo() {
    FetchTrack track(this, kBot);
    const auto value = co_await HttpUtils::get(QStringLiteral("user/telegram/getBotInfo"));
    if (!value) co_return;
    if (!value->is_object()) throw JsonConvertError("user/telegram/getBotInfo: the reply is not a JSON object");
    const auto member = value->find("username");
    botInfo_.username = member == value->end() ? std::nullopt : jsonConvert().convert<QString>(*member);
    emit botInfoChanged();
    track.ok = true;
}

QCoro::Task<> V2boardService::createOrder(qint64 planId, QString period, PaymentMethodEntity method,
                                          QString couponCode) {
    const CheckoutOutcome out =
        co_await placeOrder(planId, std::move(period), std::move(method), std::move(couponCode));
    if (out.kind == CheckoutOutcome::Kind::Paid) co_await refreshAfterPayment();
}

QCoro::Task<CheckoutOutcome> V2boardService::placeOrder(qint64 planId, QString period, PaymentMethodEntity method,
                                                        QString couponCode) {
    if (ordering_) {
        debugLog(QStringLiteral("createOrder: an order is already under way"));
        co_return CheckoutOutcome{};
    }
    setOrdering(true);
    struct Release {
        QPointer<V2boardService> s;
        ~Release() {
            if (s) s->setOrdering(false);
        }
    } release{this};
    co_await getOrdersDetails();
    Json body = Json::object();
    body["period"] = jsonString(period);
    body["plan_id"] = planId;
    body["coupon_code"] = jsonString(couponCode);
    const auto value = co_await HttpUtils::post(body, QStringLiteral("user/order/save"));
    if (!value) co_return CheckoutOutcome{};
    // The trade number goes back as the panel gave it (a ~25-digit text on a real panel).
    const QString tradeNo = value->is_string() ? qstr(value->get<std::string>()) : valueText(*value);
    co_return co_await checkout(tradeNo, std::move(method));
}

QCoro::Task<> V2boardService::checkoutOrder(QString tradeNo, PaymentMethodEntity method) {
    const CheckoutOutcome out = co_await checkout(std::move(tradeNo), std::move(method));
    if (out.kind == CheckoutOutcome::Kind::Paid) co_await refreshAfterPayment();
}

QCoro::Task<CheckoutOutcome> V2boardService::checkout(QString tradeNo, PaymentMethodEntity method) {
    CheckoutOutcome out;
    out.tradeNo = tradeNo;
    const double *methodId = method.id.ifSet();
    if (!methodId) {
        debugLog(QStringLiteral("checkoutOrder: the payment method has no id"));
        co_return out;
    }
    Json body = Json::object();
    body["trade_no"] = jsonString(tradeNo);
    body["method"] = *methodId;  // a double: goes out as 3.0
    const auto reply = co_await HttpUtils::postForBody(body, QStringLiteral("user/order/checkout"));
    if (!reply) co_return out;
    const Json &data = reply->at("data");
    // "data": true whatever the type: nothing (more) to pay.
    if (data.is_boolean() && data.get<bool>()) {
        out.kind = CheckoutOutcome::Kind::Paid;
        Announcer::instance().success(activatedNotice());
        co_return out;
    }
    const auto type = reply->find("type");
    const std::optional<qint64> kind = type == reply->end() ? std::nullopt : jsonConvert().convert<qint64>(*type);
    if (kind == 1 || kind == 0) {
        if (!data.is_string()) {
            debugLog(QStringLiteral("checkout: the payment data is not a text"));
            // The order stands unpaid: say where it can be paid rather than nothing at all.
            Announcer::instance().error(unsupportedPaymentNotice(), 4000);
            co_return out;
        }
        out.payload = qstr(data.get<std::string>());
    }
    if (kind == 1) {
        const QUrl address(out.payload, QUrl::StrictMode);
        if (!address.isValid() || address.scheme().isEmpty()) {
            debugLog(QStringLiteral("checkout: the payment address is not valid"));
            Announcer::instance().error(unsupportedPaymentNotice(), 4000);
            co_return out;
        }
        out.kind = CheckoutOutcome::Kind::PaymentPage;
        out.opened = tryLaunch(address);
        co_return out;
    }
    if (kind == 0) {
        if (out.payload.isEmpty()) {
            Announcer::instance().error(unsupportedPaymentNotice(), 4000);
            co_return out;
        }
        out.kind = CheckoutOutcome::Kind::QrCode;
        co_return out;
    }
    out.kind = CheckoutOutcome::Kind::Unsupported;
    debugLog(QStringLiteral("checkout: a payment of type %1 cannot be completed here")
                 .arg(kind ? QString::number(*kind) : QStringLiteral("?")));
    Announcer::instance().error(unsupportedPaymentNotice(), 4000);
    co_return out;
}

QCoro::Task<std::optional<CouponEntity>> V2boardService::checkCoupon(QString code, qint64 planId, QString period) {
    Json body = Json::object();
    body["code"] = jsonString(code);
    body["plan_id"] = planId;
    body["period"] = jsonString(period);
    const auto value = co_await HttpUtils::post(body, QStringLiteral("user/coupon/check"));
    if (!value || !value->is_object()) co_return std::nullopt;
    try {
        co_return CouponEntity::fromJson(*value);
    } catch (const std::exception &e) {
        debugLog(QStringLiteral("checkCoupon stopped: ") + QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<qint64>> V2boardService::checkOrder(QString tradeNo) {
    const QString path =
        QStringLiteral("user/order/check?trade_no=") + QString::fromLatin1(QUrl::toPercentEncoding(tradeNo));
    const auto value = co_await HttpUtils::get(path, false);
    if (!value) co_return std::nullopt;
    co_return jsonConvert().convert<qint64>(*value);
}

QCoro::Task<bool> V2boardService::cancelOrder(QString tradeNo) {
    Json body = Json::object();
    body["trade_no"] = jsonString(tradeNo);
    const auto value = co_await HttpUtils::post(body, QStringLiteral("user/order/cancel"));
    if (!value) co_return false;
    co_await getOrdersDetails();
    co_return true;
}

QCoro::Task<> V2boardService::refreshAfterPayment() {
    co_await getUserInfo();
    co_await getSubscribe();
    co_await getOrdersDetails();
}

namespace {
int g_orderPollMs = 3000;
int g_orderLimitMs = 15 * 60 * 1000;
}  // namespace

int V2boardService::orderPollIntervalMs() { return g_orderPollMs; }
int V2boardService::orderTimeLimitMs() { return g_orderLimitMs; }
void V2boardService::setOrderFollowTimingForTesting(int intervalMs, int limitMs) {
    g_orderPollMs = intervalMs > 0 ? intervalMs : 3000;
    g_orderLimitMs = limitMs > 0 ? limitMs : 15 * 60 * 1000;
}

QCoro::Task<PaymentEnd> V2boardService::followOrder(QString tradeNo, std::function<bool()> keepGoing,
                                                    std::function<void(qint64)> onStatus) {
    QPointer<V2boardService> self(this);
    QElapsedTimer clock;
    clock.start();
    int failedInARow = 0;
    for (;;) {
        if (keepGoing && !keepGoing()) co_return PaymentEnd::Stopped;
        const std::optional<qint64> state = co_await checkOrder(tradeNo);
        if (!self) co_return PaymentEnd::Stopped;
        if (keepGoing && !keepGoing()) co_return PaymentEnd::Stopped;
        if (!state) {
            if (++failedInARow >= kMaxFailedChecks) co_return PaymentEnd::Failed;
        } else {
            failedInARow = 0;
            if (onStatus) onStatus(*state);
            if (*state == 3 || *state == 4) co_return PaymentEnd::Paid;
            if (*state == 2) co_return PaymentEnd::Cancelled;
            if (*state != 0 && *state != 1) {
                debugLog(QStringLiteral("followOrder: the panel gave the status %1").arg(*state));
                co_return PaymentEnd::Failed;
            }
        }
        if (clock.elapsed() >= g_orderLimitMs) co_return PaymentEnd::TimedOut;
        co_await QCoro::sleepFor(std::chrono::milliseconds(std::min<qint64>(g_orderPollMs, g_orderLimitMs)));
    }
}

QString V2boardService::paidSummary() const {
    QString plan;
    if (subScribe_ && subScribe_->plan.isSet() && subScribe_->plan.value().name.isSet())
        plan = subScribe_->plan.value().name.value();
    if (plan.isEmpty() && userInfo_.planId.isSet())
        for (const PlanEntity &p : plansList_)
            if (p.id.isSet() && p.id.value() == userInfo_.planId.value() && p.name.isSet()) plan = p.name.value();
    if (plan.isEmpty()) plan = tr_("your plan");
    const qint64 expiredAt = userInfo_.expiredAt.isSet() ? userInfo_.expiredAt.value() : 0;
    if (expiredAt <= 0) return trParams("Paid: @plan never expires", {{"plan", plan}});
    return trParams("Paid: @plan is valid until @date",
                    {{"plan", plan}, {"date", formatDate(QDateTime::fromSecsSinceEpoch(expiredAt).toLocalTime())}});
}

#pragma once
// The client's single point of contact with the v2board panel: site discovery, the session and its
// token, the account, the subscription, plans, orders, payment, invitations, notices, access points
// and the Telegram bot. Screens watch its properties and start its operations.

#include "bean/account_entity.h"
#include "bean/commerce_entity.h"
#include "foundation/service_registry.h"
#include "translation/fixed_texts.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

class HttpClient;

// How a checkout ended: paid at once, a payment page opened, a QR payload to show, a kind of
// payment the client cannot complete, or a refused or failed request.
struct CheckoutOutcome {
    enum class Kind { Failed, Paid, PaymentPage, QrCode, Unsupported };
    Kind kind = Kind::Failed;
    QString tradeNo;
    QString payload;      // the payment address or the QR text
    bool opened = false;  // a payment page the launcher took
};

// How waiting for an order's payment ended.
enum class PaymentEnd { Paid, Cancelled, Failed, TimedOut, Stopped };

class V2boardService : public Service {
    Q_OBJECT
    Q_PROPERTY(bool isLogin READ isLogin NOTIFY isLoginChanged)
    Q_PROPERTY(bool isPaidPlan READ isPaidPlan NOTIFY isPaidPlanChanged)
    Q_PROPERTY(QString email READ email NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password NOTIFY passwordChanged)
    Q_PROPERTY(GuestCommConfigEntity guestCommConfig READ guestCommConfig NOTIFY guestCommConfigChanged)
    Q_PROPERTY(UserCommConfigEntity userCommConfig READ userCommConfig NOTIFY userCommConfigChanged)
    Q_PROPERTY(QList<NoticeEntity> notices READ notices NOTIFY noticesChanged)
    Q_PROPERTY(QList<PlanEntity> plansList READ plansList NOTIFY plansListChanged)
    Q_PROPERTY(QList<PaymentMethodEntity> payMethods READ payMethods NOTIFY payMethodsChanged)
    Q_PROPERTY(BindtelegramEntity botInfo READ botInfo NOTIFY botInfoChanged)
    Q_PROPERTY(QList<ServerEntity> serversStatus READ serversStatus NOTIFY serversStatusChanged)
    Q_PROPERTY(UserInfoEntity userInfo READ userInfo NOTIFY userInfoChanged)
    Q_PROPERTY(std::optional<InviteFetchEntityEntity> inviteInfo READ inviteInfo NOTIFY inviteInfoChanged)
    Q_PROPERTY(SiteurlEntity siteUrl READ siteUrl NOTIFY siteUrlChanged)
    Q_PROPERTY(bool isSubscribeValid READ isSubscribeValid NOTIFY isSubscribeValidChanged)
    Q_PROPERTY(bool isOrdering READ isOrdering NOTIFY isOrderingChanged)

public:
    explicit V2boardService(QObject *parent = nullptr);
    ~V2boardService() override;

    // Observable values (each replacement emits its *Changed signal).
    bool isLogin() const { return isLogin_; }
    bool isPaidPlan() const { return isPaidPlan_; }
    QString email() const { return email_; }
    QString password() const { return password_; }
    GuestCommConfigEntity guestCommConfig() const { return guestCommConfig_; }
    UserCommConfigEntity userCommConfig() const { return userCommConfig_; }
    QList<NoticeEntity> notices() const { return notices_; }
    QList<PlanEntity> plansList() const { return plansList_; }
    QList<PaymentMethodEntity> payMethods() const { return payMethods_; }
    BindtelegramEntity botInfo() const { return botInfo_; }
    QList<ServerEntity> serversStatus() const { return serversStatus_; }
    UserInfoEntity userInfo() const { return userInfo_; }
    std::optional<InviteFetchEntityEntity> inviteInfo() const { return inviteInfo_; }
    SiteurlEntity siteUrl() const { return siteUrl_; }
    bool isSubscribeValid() const { return isSubscribeValid_; }

    // Where one fetched value stands, so screens can tell "not loaded" and "failed" from empty.
    enum class FetchState { NotLoaded, Loading, Failed, Loaded };
    Q_ENUM(FetchState)
    static inline const QString kNotices = QStringLiteral("notices");
    static inline const QString kServers = QStringLiteral("servers");
    static inline const QString kInvite = QStringLiteral("invite");
    static inline const QString kBot = QStringLiteral("bot");
    static inline const QString kSubscribe = QStringLiteral("subscribe");
    static inline const QString kPlans = QStringLiteral("plans");
    static inline const QString kPayMethods = QStringLiteral("payMethods");
    static inline const QString kOrders = QStringLiteral("orders");
    FetchState fetchState(const QString &what) const { return fetchStates_.value(what, FetchState::NotLoaded); }
    // True once the panel has answered with the user's information (paid or free is known).
    bool userInfoLoaded() const { return userInfoLoaded_; }
    // Notices are fetched page by page; the panel pages them by this count.
    static constexpr int kNoticesPerPage = 5;
    static constexpr int kMaxNoticePages = 40;

    // Plain values, not observed.
    const std::optional<SubScribeEntity> &subScribe() const { return subScribe_; }
    const QList<OrderDetailEntity> &ordersDetails() const { return ordersDetails_; }

    // True from the start of an order until its checkout has answered.
    bool isOrdering() const { return ordering_; }

    // Session and account.
    QCoro::Task<V2boardService *> init();
    QCoro::Task<> getSiteUrl();
    QCoro::Task<> checkLogin();
    QCoro::Task<> login(QString email, QString password);
    QCoro::Task<> setLoginCertificate(QString email, QString password);
    QCoro::Task<> sigUp(QString email, QString password, QString emailCode);
    QCoro::Task<> sendEmaiVerify(QString email);
    QCoro::Task<> forgetPassword(QString email, QString password, QString emailCode);
    QCoro::Task<std::optional<QString>> quickUrl(QString redirect);
    QCoro::Task<> reload();
    QCoro::Task<> getUserInfo();
    QCoro::Task<> getUserCommConfig();
    QCoro::Task<> getGuestCommConfig();
    QCoro::Task<> getSubscribe();

    // Commerce and community.
    QCoro::Task<> getPlansList();
    QCoro::Task<> getNotices();
    QCoro::Task<> getPayMethons();
    QCoro::Task<> getOrdersDetails();
    QCoro::Task<> getServersStatus();
    QCoro::Task<> inviteFetch();
    QCoro::Task<> createNewCode();
    QCoro::Task<> getBotInfo();
    QCoro::Task<> createOrder(qint64 planId, QString period, PaymentMethodEntity method, QString couponCode);
    QCoro::Task<> checkoutOrder(QString tradeNo, PaymentMethodEntity method);
    // createOrder and checkoutOrder with their outcome. A second order while one is under way is
    // refused at once (Kind::Failed), so a double press never makes two orders.
    QCoro::Task<CheckoutOutcome> placeOrder(qint64 planId, QString period, PaymentMethodEntity method,
                                            QString couponCode);
    QCoro::Task<CheckoutOutcome> checkout(QString tradeNo, PaymentMethodEntity method);
    // The coupon as the panel accepts it for this plan and period; nothing when refused.
    QCoro::Task<std::optional<CouponEntity>> checkCoupon(QString code, qint64 planId, QString period);
    // The order's status as the panel has it now; nothing when the request failed (silently).
    QCoro::Task<std::optional<qint64>> checkOrder(QString tradeNo);
    // Cancels a pending order; on success the order list is fetched again.
    QCoro::Task<bool> cancelOrder(QString tradeNo);
    // After a payment: the account, the subscription and the orders again.
    QCoro::Task<> refreshAfterPayment();
    // Asks for the order's status every poll interval until it is paid (3, 4), cancelled (2),
    // gone or unanswered kMaxFailedChecks times in a row (Failed), or the time limit passes.
    // `keepGoing` is asked before each check (false: Stopped); `onStatus` hears each status.
    QCoro::Task<PaymentEnd> followOrder(QString tradeNo, std::function<bool()> keepGoing,
                                        std::function<void(qint64)> onStatus = {});
    static constexpr int kMaxFailedChecks = 5;
    static int orderPollIntervalMs();
    static int orderTimeLimitMs();
    static void setOrderFollowTimingForTesting(int intervalMs, int limitMs);
    // What a finished payment bought, from the refreshed account: the plan and its new expiry.
    QString paidSummary() const;

    // Texts shown by the operations.
    static QString emailSentNotice() { return fixedtext::emailCodeSent(); }
    static QString resetDoneNotice() { return fixedtext::passwordReset(); }
    static QString activatedNotice() { return fixedtext::planActivated(); }
    static QString unsupportedPaymentNotice() { return fixedtext::paymentNotHere(); }
    static constexpr int kDiscoveryTimeLimitMs = 30000;

signals:
    void isLoginChanged();
    void isPaidPlanChanged();
    void emailChanged();
    void passwordChanged();
    void guestCommConfigChanged();
    void userCommConfigChanged();
    void noticesChanged();
    void plansListChanged();
    void payMethodsChanged();
    void botInfoChanged();
    void serversStatusChanged();
    void userInfoChanged();
    void inviteInfoChanged();
    void siteUrlChanged();
    void isSubscribeValidChanged();
    // The panel accepted a request for an e-mail code.
    void emailVerifySent(const QString &email);
    // The panel accepted a new password; the login screen is on top again.
    void passwordResetDone(const QString &email);
    void isOrderingChanged();
    void ordersDetailsChanged();
    void fetchStateChanged(const QString &what);

private:
    // Each throws when the reply has the wrong shape or a needed field is unset; the public
    // operations catch that at their boundary, reload stops its sequence there.
    QCoro::Task<> fetchUserInfo();
    QCoro::Task<> fetchUserCommConfig();
    QCoro::Task<> fetchGuestCommConfig();
    QCoro::Task<> fetchSubscribe();
    QCoro::Task<> fetchPlansList();
    QCoro::Task<> fetchNotices();
    QCoro::Task<> fetchPayMethons();
    QCoro::Task<> fetchOrdersDetails();
    QCoro::Task<> fetchServersStatus();
    QCoro::Task<> fetchInviteInfo();
    QCoro::Task<> fetchBotInfo();
    QCoro::Task<> storeSession(const Json &loginData, QString email, QString password);

    void setIsLogin(bool v);
    void setIsPaidPlan(bool v);
    void setIsSubscribeValid(bool v);
    void setSiteUrl(SiteurlEntity v);
    void setOrdering(bool v);
    void setFetchState(const QString &what, FetchState state);
    class FetchTrack;

    bool isLogin_ = false;
    bool isPaidPlan_ = false;
    QString email_;
    QString password_;
    GuestCommConfigEntity guestCommConfig_;
    UserCommConfigEntity userCommConfig_;
    QList<NoticeEntity> notices_;
    QList<PlanEntity> plansList_;
    std::optional<SubScribeEntity> subScribe_;
    QList<PaymentMethodEntity> payMethods_;
    QList<OrderDetailEntity> ordersDetails_;
    BindtelegramEntity botInfo_;
    QList<ServerEntity> serversStatus_;
    UserInfoEntity userInfo_;
    std::optional<InviteFetchEntityEntity> inviteInfo_;
    SiteurlEntity siteUrl_;
    bool isSubscribeValid_ = false;
    bool ordering_ = false;
    bool userInfoLoaded_ = false;
    QMap<QString, FetchState> fetchStates_;
};

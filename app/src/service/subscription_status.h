#pragma once
// What a subscription's download says about it: the `subscription-userinfo` header (bytes up and
// down, the quota, the expiry) and `profile-update-interval` (hours), kept per profile with the
// time of the last good update and the last failure; and the updater that refreshes the
// subscription in use on demand and at the profile's interval.

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <optional>

class ClashService;
class QTimer;

struct SubscriptionUsage {
    qint64 upload = 0;
    qint64 download = 0;
    qint64 total = 0;                 // 0: no quota given
    std::optional<QDateTime> expire;  // none: never expires
    qint64 used() const { return upload + download; }
    qint64 left() const { return qMax<qint64>(0, total - used()); }
    bool operator==(const SubscriptionUsage &) const = default;
};

// "upload=1; download=2; total=3; expire=4" in any order, spaces optional; a key missing or not
// a whole number counts as not given; nullopt when none of the four is there. expire=0 or an
// empty expire means it never expires.
std::optional<SubscriptionUsage> parseSubscriptionUserinfo(const QByteArray &value);
// A positive whole (or decimal) number of hours; nullopt otherwise.
std::optional<double> parseProfileUpdateInterval(const QByteArray &value);

struct SubscriptionStatus {
    std::optional<SubscriptionUsage> usage;
    double intervalHours = 24;
    QDateTime lastUpdate;   // last download that worked
    QDateTime lastFailure;  // last one that did not
    QString lastError;      // why, empty after a good one

    static constexpr double kDefaultIntervalHours = 24;
    static constexpr qint64 kRetryAfterFailureSecs = 30 * 60;
    // Due at lastUpdate + interval; after a failure not before lastFailure + 30 min (or the
    // interval when that is shorter). Never updated: due at once.
    QDateTime nextUpdate() const;

    // Takes the headers of a good download (names case-insensitive).
    void takeHeaders(const QList<QPair<QByteArray, QByteArray>> &headers, const QDateTime &now);

    QByteArray toJson() const;
    static SubscriptionStatus fromJson(const QByteArray &json);
    // Stored per profile name in the preferences.
    static SubscriptionStatus load(const QString &profileName);
    void save(const QString &profileName) const;
};

// Stores what a good download of the subscription `profileName` said, now.
void recordSubscription(const QString &profileName, const QList<QPair<QByteArray, QByteArray>> &headers);

class SubscriptionUpdater : public QObject {
    Q_OBJECT
public:
    explicit SubscriptionUpdater(ClashService *clash);

    // The subscription profile in use ("" when the profile in use was not downloaded).
    QString profileName() const;
    SubscriptionStatus status() const;

    bool busy() const { return running_ > 0; }
    // Bytes received and expected of the download running; total < 0 while unknown.
    qint64 received() const { return received_; }
    qint64 expected() const { return expected_; }

    // Downloads the subscription in use again and activates it. A failure keeps the profile in
    // use, is stored with its reason and announced.
    QCoro::Task<bool> updateNow();
    // The same for the subscription profile `name`, as the home screen refreshes it: nothing when
    // no subscription is stored under it, and a success is not announced. Every call downloads,
    // also while another update runs.
    QCoro::Task<bool> refresh(QString name);
    // The automatic check (every minute by default): updates when the interval has passed.
    void setCheckInterval(int ms);
    void checkDue();
    static QDateTime now();
    // Tests move the clock.
    static void setClockForTesting(std::optional<QDateTime> now);

signals:
    void stateChanged();

private:
    QCoro::Task<bool> update(QString name, bool tellSuccess);
    QPointer<ClashService> clash_;
    QTimer *check_ = nullptr;
    int running_ = 0;
    qint64 received_ = 0, expected_ = -1;
};

#pragma once
// Records of site discovery, sign-in and the account, filled from panel replies.

#include "generated/json/base/json_field.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

// The site-discovery reply: where the panel's API and web pages live.
struct SiteurlEntity {
    PM_RECORD(SiteurlEntity)
    QString apiurl;
    QString siteurl;
};
Q_DECLARE_METATYPE(SiteurlEntity)

// The data of a login or sign-up reply; authData is the session token.
struct AuthLoginEntity {
    PM_RECORD(AuthLoginEntity)
    Required<QString> token{"token"};
    Required<qint64> isAdmin{"isAdmin"};
    Required<QString> authData{"authData"};
};
Q_DECLARE_METATYPE(AuthLoginEntity)

// The panel's public settings.
struct GuestCommConfigEntity {
    PM_RECORD(GuestCommConfigEntity)
    Json tosUrl;  // raw
    Required<qint64> isEmailVerify{"isEmailVerify"};
    Required<qint64> isInviteForce{"isInviteForce"};
    Required<qint64> emailWhitelistSuffix{"emailWhitelistSuffix"};
    Required<qint64> isRecaptcha{"isRecaptcha"};
    Required<QString> recaptchaSiteKey{"recaptchaSiteKey"};
    Required<QString> appDescription{"appDescription"};
    Required<QString> appUrl{"appUrl"};
    Json logo;  // raw
};
Q_DECLARE_METATYPE(GuestCommConfigEntity)

// The panel's settings for a signed-in user.
struct UserCommConfigEntity {
    PM_RECORD(UserCommConfigEntity)
    Required<qint64> isTelegram{"isTelegram"};
    Required<QString> telegramDiscussLink{"telegramDiscussLink"};
    Json stripePk;  // raw
    Required<QList<QString>> withdrawMethods{"withdrawMethods"};
    Required<qint64> withdrawClose{"withdrawClose"};
    Required<QString> currency{"currency"};
    Required<QString> currencySymbol{"currencySymbol"};
    Required<qint64> commissionDistributionEnable{"commissionDistributionEnable"};
    Json commissionDistributionL1;  // raw
    Json commissionDistributionL2;  // raw
    Json commissionDistributionL3;  // raw
};
Q_DECLARE_METATYPE(UserCommConfigEntity)

// The signed-in user's account. expiredAt is Unix seconds, 0 = never expires.
struct UserInfoEntity {
    PM_RECORD(UserInfoEntity)
    Required<QString> email{"email"};
    Required<qint64> transferEnable{"transferEnable"};
    Json lastLoginAt;  // raw
    Required<qint64> createdAt{"createdAt"};
    Required<qint64> banned{"banned"};
    Required<qint64> remindExpire{"remindExpire"};
    Required<qint64> remindTraffic{"remindTraffic"};
    Required<qint64> expiredAt{"expiredAt"};
    Required<qint64> balance{"balance"};
    Required<qint64> commissionBalance{"commissionBalance"};
    Required<qint64> planId{"planId"};
    Json discount;        // raw
    Json commissionRate;  // raw
    Json telegramId;      // raw
    Required<QString> uuid{"uuid"};
    Required<QString> avatarUrl{"avatarUrl"};
};
Q_DECLARE_METATYPE(UserInfoEntity)

// The plan nested in a subscription; only month_price of the prices is converted.
struct SubScribePlan {
    PM_RECORD(SubScribePlan)
    Required<qint64> id{"id"};
    Required<qint64> groupId{"groupId"};
    Required<qint64> transferEnable{"transferEnable"};
    Required<QString> name{"name"};
    Required<qint64> speedLimit{"speedLimit"};
    Required<qint64> xShow{"xShow"};
    Required<qint64> sort{"sort"};
    Required<qint64> renew{"renew"};
    Required<QString> content{"content"};
    Required<qint64> monthPrice{"monthPrice"};
    Json quarterPrice;    // raw
    Json halfYearPrice;   // raw
    Json yearPrice;       // raw
    Json twoYearPrice;    // raw
    Json threeYearPrice;  // raw
    Json onetimePrice;    // raw
    Json resetPrice;      // raw
    Required<qint64> resetTrafficMethod{"resetTrafficMethod"};
    Json inventoryLimit;  // raw
    Json capacityLimit;   // raw
    Required<qint64> createdAt{"createdAt"};
    Required<qint64> updatedAt{"updatedAt"};
};
Q_DECLARE_METATYPE(SubScribePlan)

// The user's subscription.
struct SubScribeEntity {
    PM_RECORD(SubScribeEntity)
    Required<qint64> planId{"planId"};
    Required<QString> token{"token"};
    Required<qint64> expiredAt{"expiredAt"};
    Required<qint64> u{"u"};
    Required<qint64> d{"d"};
    Required<qint64> transferEnable{"transferEnable"};
    Required<QString> email{"email"};
    Required<QString> uuid{"uuid"};
    Required<SubScribePlan> plan{"plan"};
    Required<QString> subscribeUrl{"subscribeUrl"};
    Required<qint64> resetDay{"resetDay"};
};
Q_DECLARE_METATYPE(SubScribeEntity)

// A second shape of the subscription reply; registered, built by no operation.
struct NoSubScribeEntity {
    PM_RECORD(NoSubScribeEntity)
    Json planId;  // raw
    Required<QString> token{"token"};
    Required<qint64> expiredAt{"expiredAt"};
    Required<qint64> u{"u"};
    Required<qint64> d{"d"};
    Required<qint64> transferEnable{"transferEnable"};
    Required<QString> email{"email"};
    Required<QString> uuid{"uuid"};
    Required<QString> subscribeUrl{"subscribeUrl"};
    Json plan;      // raw
    Json resetDay;  // raw
};
Q_DECLARE_METATYPE(NoSubScribeEntity)

// The Telegram bot to bind with and the bind command; username may become none.
struct BindtelegramEntity {
    PM_RECORD(BindtelegramEntity)
    std::optional<QString> username = QString();
    QString bind;
};
Q_DECLARE_METATYPE(BindtelegramEntity)

// The validation errors of a panel error body.
struct ErrorMessageErrors {
    PM_RECORD(ErrorMessageErrors)
    QList<QString> email;
};
Q_DECLARE_METATYPE(ErrorMessageErrors)

// The shape of the panel's error bodies.
struct ErrorMessageEntity {
    PM_RECORD(ErrorMessageEntity)
    QString message;
    std::optional<ErrorMessageErrors> errors;
};
Q_DECLARE_METATYPE(ErrorMessageEntity)

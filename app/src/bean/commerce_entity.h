#pragma once
// Records of plans, orders, payment, invitations, notices and access points.

#include "generated/json/base/json_field.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

// A plan the user can buy; prices in hundredths of the currency unit.
struct PlanEntity {
    PM_RECORD(PlanEntity)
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
    Required<qint64> quarterPrice{"quarterPrice"};
    Required<qint64> halfYearPrice{"halfYearPrice"};
    Required<qint64> yearPrice{"yearPrice"};
    Required<qint64> twoYearPrice{"twoYearPrice"};
    Required<qint64> threeYearPrice{"threeYearPrice"};
    Required<qint64> onetimePrice{"onetimePrice"};
    Required<qint64> resetPrice{"resetPrice"};
    Required<qint64> resetTrafficMethod{"resetTrafficMethod"};
    Json inventoryLimit;  // raw
    Json capacityLimit;   // raw
    Required<qint64> createdAt{"createdAt"};
    Required<qint64> updatedAt{"updatedAt"};
};
Q_DECLARE_METATYPE(PlanEntity)

// The plan nested in an order; only month_price of the prices is converted.
struct OrderDetailPlan {
    PM_RECORD(OrderDetailPlan)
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
Q_DECLARE_METATYPE(OrderDetailPlan)

// One of the user's orders. The panel hides id and user_id, so nothing may need them.
struct OrderDetailEntity {
    PM_RECORD(OrderDetailEntity)
    Required<qint64> id{"id"};
    Json inviteUserId;  // raw
    Required<qint64> userId{"userId"};
    Required<qint64> planId{"planId"};
    Required<qint64> couponId{"couponId"};
    Json paymentId;  // raw
    Required<qint64> type{"type"};
    Required<QString> period{"period"};
    Required<QString> tradeNo{"tradeNo"};
    Json callbackNo;  // raw
    Required<qint64> totalAmount{"totalAmount"};
    Json handlingAmount;  // raw
    Required<qint64> discountAmount{"discountAmount"};
    Json surplusAmount;    // raw
    Json refundAmount;     // raw
    Json balanceAmount;    // raw
    Json surplusOrderIds;  // raw
    Required<qint64> status{"status"};
    Required<qint64> commissionStatus{"commissionStatus"};
    Required<qint64> commissionBalance{"commissionBalance"};
    Json actualCommissionBalance;  // raw
    Json paidAt;                   // raw
    Required<qint64> createdAt{"createdAt"};
    Required<qint64> updatedAt{"updatedAt"};
    Required<OrderDetailPlan> plan{"plan"};
    Required<qint64> tryOutPlanId{"tryOutPlanId"};
};
Q_DECLARE_METATYPE(OrderDetailEntity)

// A way to pay. id is floating-point on purpose: checkout sends it back as 3.0.
struct PaymentMethodEntity {
    PM_RECORD(PaymentMethodEntity)
    Required<double> id{"id"};
    Required<QString> name{"name"};
    Required<QString> payment{"payment"};
    Json icon;                // raw
    Json handlingFeeFixed;    // raw
    Json handlingFeePercent;  // raw
};
Q_DECLARE_METATYPE(PaymentMethodEntity)

// The shape of the checkout reply; registered, not built.
struct PaymentEntity {
    PM_RECORD(PaymentEntity)
    Required<qint64> type{"type"};
    Required<QString> data{"data"};
};
Q_DECLARE_METATYPE(PaymentEntity)

// A coupon; registered, built by no operation.
struct CouponEntity {
    PM_RECORD(CouponEntity)
    Required<qint64> id{"id"};
    Required<QString> code{"code"};
    Required<QString> name{"name"};
    Required<qint64> type{"type"};
    Required<qint64> value{"value"};
    Required<qint64> xShow{"xShow"};
    Json limitUse;  // raw
    Required<qint64> limitUseWithUser{"limitUseWithUser"};
    Json limitPlanIds;  // raw
    Json limitPeriod;   // raw
    Required<qint64> startedAt{"startedAt"};
    Required<qint64> endedAt{"endedAt"};
    Required<qint64> createdAt{"createdAt"};
    Required<qint64> updatedAt{"updatedAt"};
};
Q_DECLARE_METATYPE(CouponEntity)

// One invitation code.
struct InviteFetchEntityCodes {
    PM_RECORD(InviteFetchEntityCodes)
    Required<qint64> id{"id"};
    Required<qint64> userId{"userId"};
    Required<QString> code{"code"};
    Required<qint64> status{"status"};
    Required<qint64> pv{"pv"};
    Required<qint64> createdAt{"createdAt"};
    Required<qint64> updatedAt{"updatedAt"};
};
Q_DECLARE_METATYPE(InviteFetchEntityCodes)

// The user's invitation codes and figures (stat by position).
struct InviteFetchEntityEntity {
    PM_RECORD(InviteFetchEntityEntity)
    Required<QList<InviteFetchEntityCodes>> codes{"codes"};
    Required<QList<qint64>> stat{"stat"};
};
Q_DECLARE_METATYPE(InviteFetchEntityEntity)

// An announcement or knowledge article; tags is the raw list (or null).
struct NoticeEntity {
    PM_RECORD(NoticeEntity)
    Required<qint64> id{"id"};
    Required<QString> title{"title"};
    Required<QString> content{"content"};
    Required<qint64> xShow{"xShow"};
    Json imgUrl;  // raw
    Json tags;    // raw
    Required<qint64> createdAt{"createdAt"};
    Required<qint64> updatedAt{"updatedAt"};
};
Q_DECLARE_METATYPE(NoticeEntity)

// An access point and its state.
struct ServerEntity {
    PM_RECORD(ServerEntity)
    Required<qint64> id{"id"};
    Required<QList<QString>> groupId{"groupId"};
    Json routeId;   // raw
    Json parentId;  // raw
    Required<QList<QString>> tags{"tags"};
    Required<QString> name{"name"};
    Required<QString> rate{"rate"};
    Required<QString> host{"host"};
    Required<qint64> port{"port"};
    Required<qint64> serverPort{"serverPort"};
    Required<qint64> allowInsecure{"allowInsecure"};
    Json serverName;  // raw
    Required<qint64> xShow{"xShow"};
    Required<qint64> sort{"sort"};
    Required<qint64> createdAt{"createdAt"};
    Required<qint64> updatedAt{"updatedAt"};
    Required<QString> type{"type"};
    Required<QString> lastCheckAt{"lastCheckAt"};
    Required<qint64> isOnline{"isOnline"};
    Required<QString> cacheKey{"cacheKey"};
};
Q_DECLARE_METATYPE(ServerEntity)

// A linked site; registered, built by no operation.
struct CorpusEntity {
    PM_RECORD(CorpusEntity)
    Required<qint64> id{"id"};
    Required<QString> siteurl{"siteurl"};
    Required<QString> sitename{"sitename"};
    Json description;  // raw
    Required<qint64> isRecommend{"isRecommend"};
    Required<qint64> views{"views"};
    Required<qint64> createdAt{"createdAt"};
    Required<qint64> updatedAt{"updatedAt"};
};
Q_DECLARE_METATYPE(CorpusEntity)

#include "bean/commerce_entity.h"

PM_REGISTER_RECORD(PlanEntity, "plan_entity", 0)
PM_RECORD_FIELDS(PlanEntity, PM_F(PlanEntity, "id", id), PM_F(PlanEntity, "group_id", groupId),
                 PM_F(PlanEntity, "transfer_enable", transferEnable), PM_F(PlanEntity, "name", name),
                 PM_F(PlanEntity, "speed_limit", speedLimit), PM_F(PlanEntity, "show", xShow),
                 PM_F(PlanEntity, "sort", sort), PM_F(PlanEntity, "renew", renew), PM_F(PlanEntity, "content", content),
                 PM_F(PlanEntity, "month_price", monthPrice), PM_F(PlanEntity, "quarter_price", quarterPrice),
                 PM_F(PlanEntity, "half_year_price", halfYearPrice), PM_F(PlanEntity, "year_price", yearPrice),
                 PM_F(PlanEntity, "two_year_price", twoYearPrice), PM_F(PlanEntity, "three_year_price", threeYearPrice),
                 PM_F(PlanEntity, "onetime_price", onetimePrice), PM_F(PlanEntity, "reset_price", resetPrice),
                 PM_F(PlanEntity, "reset_traffic_method", resetTrafficMethod),
                 PM_F(PlanEntity, "inventory_limit", inventoryLimit), PM_F(PlanEntity, "capacity_limit", capacityLimit),
                 PM_F(PlanEntity, "created_at", createdAt), PM_F(PlanEntity, "updated_at", updatedAt))

PM_REGISTER_RECORD(OrderDetailPlan, "order_detail_entity", 1)
PM_RECORD_FIELDS(OrderDetailPlan, PM_F(OrderDetailPlan, "id", id), PM_F(OrderDetailPlan, "group_id", groupId),
                 PM_F(OrderDetailPlan, "transfer_enable", transferEnable), PM_F(OrderDetailPlan, "name", name),
                 PM_F(OrderDetailPlan, "speed_limit", speedLimit), PM_F(OrderDetailPlan, "show", xShow),
                 PM_F(OrderDetailPlan, "sort", sort), PM_F(OrderDetailPlan, "renew", renew),
                 PM_F(OrderDetailPlan, "content", content), PM_F(OrderDetailPlan, "month_price", monthPrice),
                 PM_F(OrderDetailPlan, "quarter_price", quarterPrice),
                 PM_F(OrderDetailPlan, "half_year_price", halfYearPrice),
                 PM_F(OrderDetailPlan, "year_price", yearPrice), PM_F(OrderDetailPlan, "two_year_price", twoYearPrice),
                 PM_F(OrderDetailPlan, "three_year_price", threeYearPrice),
                 PM_F(OrderDetailPlan, "onetime_price", onetimePrice), PM_F(OrderDetailPlan, "reset_price", resetPrice),
                 PM_F(OrderDetailPlan, "reset_traffic_method", resetTrafficMethod),
                 PM_F(OrderDetailPlan, "inventory_limit", inventoryLimit),
                 PM_F(OrderDetailPlan, "capacity_limit", capacityLimit), PM_F(OrderDetailPlan, "created_at", createdAt),
                 PM_F(OrderDetailPlan, "updated_at", updatedAt))

PM_REGISTER_RECORD(OrderDetailEntity, "order_detail_entity", 0)
PM_RECORD_FIELDS(
    OrderDetailEntity, PM_F(OrderDetailEntity, "id", id), PM_F(OrderDetailEntity, "invite_user_id", inviteUserId),
    PM_F(OrderDetailEntity, "user_id", userId), PM_F(OrderDetailEntity, "plan_id", planId),
    PM_F(OrderDetailEntity, "coupon_id", couponId), PM_F(OrderDetailEntity, "payment_id", paymentId),
    PM_F(OrderDetailEntity, "type", type), PM_F(OrderDetailEntity, "period", period),
    PM_F(OrderDetailEntity, "trade_no", tradeNo), PM_F(OrderDetailEntity, "callback_no", callbackNo),
    PM_F(OrderDetailEntity, "total_amount", totalAmount), PM_F(OrderDetailEntity, "handling_amount", handlingAmount),
    PM_F(OrderDetailEntity, "discount_amount", discountAmount),
    PM_F(OrderDetailEntity, "surplus_amount", surplusAmount), PM_F(OrderDetailEntity, "refund_amount", refundAmount),
    PM_F(OrderDetailEntity, "balance_amount", balanceAmount),
    PM_F(OrderDetailEntity, "surplus_order_ids", surplusOrderIds), PM_F(OrderDetailEntity, "status", status),
    PM_F(OrderDetailEntity, "commission_status", commissionStatus),
    PM_F(OrderDetailEntity, "commission_balance", commissionBalance),
    PM_F(OrderDetailEntity, "actual_commission_balance", actualCommissionBalance),
    PM_F(OrderDetailEntity, "paid_at", paidAt), PM_F(OrderDetailEntity, "created_at", createdAt),
    PM_F(OrderDetailEntity, "updated_at", updatedAt), PM_F(OrderDetailEntity, "plan", plan),
    PM_F(OrderDetailEntity, "try_out_plan_id", tryOutPlanId))

PM_REGISTER_RECORD(PaymentMethodEntity, "payment_method_entity", 0)
PM_RECORD_FIELDS(PaymentMethodEntity, PM_F(PaymentMethodEntity, "id", id), PM_F(PaymentMethodEntity, "name", name),
                 PM_F(PaymentMethodEntity, "payment", payment), PM_F(PaymentMethodEntity, "icon", icon),
                 PM_F(PaymentMethodEntity, "handling_fee_fixed", handlingFeeFixed),
                 PM_F(PaymentMethodEntity, "handling_fee_percent", handlingFeePercent))

PM_REGISTER_RECORD(PaymentEntity, "payment_entity", 0)
PM_RECORD_FIELDS(PaymentEntity, PM_F(PaymentEntity, "type", type), PM_F(PaymentEntity, "data", data))

PM_REGISTER_RECORD(CouponEntity, "coupon_entity", 0)
PM_RECORD_FIELDS(CouponEntity, PM_F(CouponEntity, "id", id), PM_F(CouponEntity, "code", code),
                 PM_F(CouponEntity, "name", name), PM_F(CouponEntity, "type", type), PM_F(CouponEntity, "value", value),
                 PM_F(CouponEntity, "show", xShow), PM_F(CouponEntity, "limit_use", limitUse),
                 PM_F(CouponEntity, "limit_use_with_user", limitUseWithUser),
                 PM_F(CouponEntity, "limit_plan_ids", limitPlanIds), PM_F(CouponEntity, "limit_period", limitPeriod),
                 PM_F(CouponEntity, "started_at", startedAt), PM_F(CouponEntity, "ended_at", endedAt),
                 PM_F(CouponEntity, "created_at", createdAt), PM_F(CouponEntity, "updated_at", updatedAt))

PM_REGISTER_RECORD(InviteFetchEntityCodes, "invite_fetch_entity_entity", 1)
PM_RECORD_FIELDS(InviteFetchEntityCodes, PM_F(InviteFetchEntityCodes, "id", id),
                 PM_F(InviteFetchEntityCodes, "user_id", userId), PM_F(InviteFetchEntityCodes, "code", code),
                 PM_F(InviteFetchEntityCodes, "status", status), PM_F(InviteFetchEntityCodes, "pv", pv),
                 PM_F(InviteFetchEntityCodes, "created_at", createdAt),
                 PM_F(InviteFetchEntityCodes, "updated_at", updatedAt))

PM_REGISTER_RECORD(InviteFetchEntityEntity, "invite_fetch_entity_entity", 0)
PM_RECORD_FIELDS(InviteFetchEntityEntity, PM_F(InviteFetchEntityEntity, "codes", codes),
                 PM_F(InviteFetchEntityEntity, "stat", stat))

PM_REGISTER_RECORD(NoticeEntity, "notice_entity", 0)
PM_RECORD_FIELDS(NoticeEntity, PM_F(NoticeEntity, "id", id), PM_F(NoticeEntity, "title", title),
                 PM_F(NoticeEntity, "content", content), PM_F(NoticeEntity, "show", xShow),
                 PM_F(NoticeEntity, "img_url", imgUrl), PM_F(NoticeEntity, "tags", tags),
                 PM_F(NoticeEntity, "created_at", createdAt), PM_F(NoticeEntity, "updated_at", updatedAt))

PM_REGISTER_RECORD(ServerEntity, "server_entity", 0)
PM_RECORD_FIELDS(ServerEntity, PM_F(ServerEntity, "id", id), PM_F(ServerEntity, "group_id", groupId),
                 PM_F(ServerEntity, "route_id", routeId), PM_F(ServerEntity, "parent_id", parentId),
                 PM_F(ServerEntity, "tags", tags), PM_F(ServerEntity, "name", name), PM_F(ServerEntity, "rate", rate),
                 PM_F(ServerEntity, "host", host), PM_F(ServerEntity, "port", port),
                 PM_F(ServerEntity, "server_port", serverPort), PM_F(ServerEntity, "allow_insecure", allowInsecure),
                 PM_F(ServerEntity, "server_name", serverName), PM_F(ServerEntity, "show", xShow),
                 PM_F(ServerEntity, "sort", sort), PM_F(ServerEntity, "created_at", createdAt),
                 PM_F(ServerEntity, "updated_at", updatedAt), PM_F(ServerEntity, "type", type),
                 PM_F(ServerEntity, "last_check_at", lastCheckAt), PM_F(ServerEntity, "is_online", isOnline),
                 PM_F(ServerEntity, "cache_key", cacheKey))

PM_REGISTER_RECORD(CorpusEntity, "corpus_entity", 0)
PM_RECORD_FIELDS(CorpusEntity, PM_F(CorpusEntity, "id", id), PM_F(CorpusEntity, "siteurl", siteurl),
                 PM_F(CorpusEntity, "sitename", sitename), PM_F(CorpusEntity, "description", description),
                 PM_F(CorpusEntity, "is_recommend", isRecommend), PM_F(CorpusEntity, "views", views),
                 PM_F(CorpusEntity, "created_at", createdAt), PM_F(CorpusEntity, "updated_at", updatedAt))

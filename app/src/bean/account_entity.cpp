#include "bean/account_entity.h"

PM_REGISTER_RECORD(SiteurlEntity, "siteurl_entity", 0)
PM_RECORD_FIELDS(SiteurlEntity, PM_F(SiteurlEntity, "apiurl", apiurl), PM_F(SiteurlEntity, "siteurl", siteurl))

PM_REGISTER_RECORD(AuthLoginEntity, "auth_login_entity", 0)
PM_RECORD_FIELDS(AuthLoginEntity, PM_F(AuthLoginEntity, "token", token), PM_F(AuthLoginEntity, "is_admin", isAdmin),
                 PM_F(AuthLoginEntity, "auth_data", authData))

PM_REGISTER_RECORD(GuestCommConfigEntity, "guest_comm_config_entity", 0)
PM_RECORD_FIELDS(GuestCommConfigEntity, PM_F(GuestCommConfigEntity, "tos_url", tosUrl),
                 PM_F(GuestCommConfigEntity, "is_email_verify", isEmailVerify),
                 PM_F(GuestCommConfigEntity, "is_invite_force", isInviteForce),
                 PM_F(GuestCommConfigEntity, "email_whitelist_suffix", emailWhitelistSuffix),
                 PM_F(GuestCommConfigEntity, "is_recaptcha", isRecaptcha),
                 PM_F(GuestCommConfigEntity, "recaptcha_site_key", recaptchaSiteKey),
                 PM_F(GuestCommConfigEntity, "app_description", appDescription),
                 PM_F(GuestCommConfigEntity, "app_url", appUrl), PM_F(GuestCommConfigEntity, "logo", logo))

PM_REGISTER_RECORD(UserCommConfigEntity, "user_comm_config_entity", 0)
PM_RECORD_FIELDS(UserCommConfigEntity, PM_F(UserCommConfigEntity, "is_telegram", isTelegram),
                 PM_F(UserCommConfigEntity, "telegram_discuss_link", telegramDiscussLink),
                 PM_F(UserCommConfigEntity, "stripe_pk", stripePk),
                 PM_F(UserCommConfigEntity, "withdraw_methods", withdrawMethods),
                 PM_F(UserCommConfigEntity, "withdraw_close", withdrawClose),
                 PM_F(UserCommConfigEntity, "currency", currency),
                 PM_F(UserCommConfigEntity, "currency_symbol", currencySymbol),
                 PM_F(UserCommConfigEntity, "commission_distribution_enable", commissionDistributionEnable),
                 PM_F(UserCommConfigEntity, "commission_distribution_l1", commissionDistributionL1),
                 PM_F(UserCommConfigEntity, "commission_distribution_l2", commissionDistributionL2),
                 PM_F(UserCommConfigEntity, "commission_distribution_l3", commissionDistributionL3))

PM_REGISTER_RECORD(UserInfoEntity, "user_info_entity", 0)
PM_RECORD_FIELDS(UserInfoEntity, PM_F(UserInfoEntity, "email", email),
                 PM_F(UserInfoEntity, "transfer_enable", transferEnable),
                 PM_F(UserInfoEntity, "last_login_at", lastLoginAt), PM_F(UserInfoEntity, "created_at", createdAt),
                 PM_F(UserInfoEntity, "banned", banned), PM_F(UserInfoEntity, "remind_expire", remindExpire),
                 PM_F(UserInfoEntity, "remind_traffic", remindTraffic), PM_F(UserInfoEntity, "expired_at", expiredAt),
                 PM_F(UserInfoEntity, "balance", balance),
                 PM_F(UserInfoEntity, "commission_balance", commissionBalance), PM_F(UserInfoEntity, "plan_id", planId),
                 PM_F(UserInfoEntity, "discount", discount), PM_F(UserInfoEntity, "commission_rate", commissionRate),
                 PM_F(UserInfoEntity, "telegram_id", telegramId), PM_F(UserInfoEntity, "uuid", uuid),
                 PM_F(UserInfoEntity, "avatar_url", avatarUrl))

PM_REGISTER_RECORD(SubScribePlan, "sub_scribe_entity", 1)
PM_RECORD_FIELDS(SubScribePlan, PM_F(SubScribePlan, "id", id), PM_F(SubScribePlan, "group_id", groupId),
                 PM_F(SubScribePlan, "transfer_enable", transferEnable), PM_F(SubScribePlan, "name", name),
                 PM_F(SubScribePlan, "speed_limit", speedLimit), PM_F(SubScribePlan, "show", xShow),
                 PM_F(SubScribePlan, "sort", sort), PM_F(SubScribePlan, "renew", renew),
                 PM_F(SubScribePlan, "content", content), PM_F(SubScribePlan, "month_price", monthPrice),
                 PM_F(SubScribePlan, "quarter_price", quarterPrice),
                 PM_F(SubScribePlan, "half_year_price", halfYearPrice), PM_F(SubScribePlan, "year_price", yearPrice),
                 PM_F(SubScribePlan, "two_year_price", twoYearPrice),
                 PM_F(SubScribePlan, "three_year_price", threeYearPrice),
                 PM_F(SubScribePlan, "onetime_price", onetimePrice), PM_F(SubScribePlan, "reset_price", resetPrice),
                 PM_F(SubScribePlan, "reset_traffic_method", resetTrafficMethod),
                 PM_F(SubScribePlan, "inventory_limit", inventoryLimit),
                 PM_F(SubScribePlan, "capacity_limit", capacityLimit), PM_F(SubScribePlan, "created_at", createdAt),
                 PM_F(SubScribePlan, "updated_at", updatedAt))

PM_REGISTER_RECORD(SubScribeEntity, "sub_scribe_entity", 0)
PM_RECORD_FIELDS(SubScribeEntity, PM_F(SubScribeEntity, "plan_id", planId), PM_F(SubScribeEntity, "token", token),
                 PM_F(SubScribeEntity, "expired_at", expiredAt), PM_F(SubScribeEntity, "u", u),
                 PM_F(SubScribeEntity, "d", d), PM_F(SubScribeEntity, "transfer_enable", transferEnable),
                 PM_F(SubScribeEntity, "email", email), PM_F(SubScribeEntity, "uuid", uuid),
                 PM_F(SubScribeEntity, "plan", plan), PM_F(SubScribeEntity, "subscribe_url", subscribeUrl),
                 PM_F(SubScribeEntity, "reset_day", resetDay))

PM_REGISTER_RECORD(NoSubScribeEntity, "no_sub_scribe_entity", 0)
PM_RECORD_FIELDS(NoSubScribeEntity, PM_F(NoSubScribeEntity, "plan_id", planId), PM_F(NoSubScribeEntity, "token", token),
                 PM_F(NoSubScribeEntity, "expired_at", expiredAt), PM_F(NoSubScribeEntity, "u", u),
                 PM_F(NoSubScribeEntity, "d", d), PM_F(NoSubScribeEntity, "transfer_enable", transferEnable),
                 PM_F(NoSubScribeEntity, "email", email), PM_F(NoSubScribeEntity, "uuid", uuid),
                 PM_F(NoSubScribeEntity, "subscribe_url", subscribeUrl), PM_F(NoSubScribeEntity, "plan", plan),
                 PM_F(NoSubScribeEntity, "reset_day", resetDay))

PM_REGISTER_RECORD(BindtelegramEntity, "bindtelegram_entity", 0)
PM_RECORD_FIELDS(BindtelegramEntity, PM_F(BindtelegramEntity, "username", username),
                 PM_F(BindtelegramEntity, "bind", bind))

PM_REGISTER_RECORD(ErrorMessageErrors, "error_message_entity", 1)
PM_RECORD_FIELDS(ErrorMessageErrors, PM_F(ErrorMessageErrors, "email", email))

PM_REGISTER_RECORD(ErrorMessageEntity, "error_message_entity", 0)
PM_RECORD_FIELDS(ErrorMessageEntity, PM_F(ErrorMessageEntity, "message", message),
                 PM_F(ErrorMessageEntity, "errors", errors))

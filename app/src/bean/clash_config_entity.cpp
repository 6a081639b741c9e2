#include "bean/clash_config_entity.h"

PM_REGISTER_RECORD(ClashConfigEntity, "clash_config_entity", 0)
PM_RECORD_FIELDS(ClashConfigEntity, PM_F(ClashConfigEntity, "port", port),
                 PM_F(ClashConfigEntity, "socks-port", socksPort), PM_F(ClashConfigEntity, "redir-port", redirPort),
                 PM_F(ClashConfigEntity, "tproxy-port", tproxyPort), PM_F(ClashConfigEntity, "mixed-port", mixedPort),
                 PM_F(ClashConfigEntity, "authentication", authentication),
                 PM_F(ClashConfigEntity, "allow-lan", allowLan), PM_F(ClashConfigEntity, "bind-address", bindAddress),
                 PM_F(ClashConfigEntity, "mode", mode), PM_F(ClashConfigEntity, "log-level", logLevel),
                 PM_F(ClashConfigEntity, "ipv6", ipv6))

PM_REGISTER_RECORD(ClashLogEntity, "clash_log_entity", 0)
PM_RECORD_FIELDS(ClashLogEntity, PM_F(ClashLogEntity, "type", type), PM_F(ClashLogEntity, "payload", payload))

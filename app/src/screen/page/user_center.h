#pragma once
// The third tab: a settings-style menu into the account, billing and support screens, the
// Telegram proxy link and the settings.

#include "bean/clash_config_entity.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <optional>

class ClashService;
class QScrollArea;
class SettingsTile;
class V2boardService;

class UserCenter : public QWidget {
    Q_OBJECT
public:
    explicit UserCenter(QWidget *parent = nullptr);
    SettingsTile *settingTile() const { return setting_; }
    SettingsTile *proxyTile() const { return proxy_; }
    // The tile of translation key `key`, or null.
    SettingsTile *tile(const QString &key) const;

    void openSetting();
    void openProxy();
    // "My Tickets": the panel's ticket page through a one-time login link.
    QCoro::Task<> openTickets();
    // "Set Mtproto": the tg://socks link to the core's SOCKS listener (the mixed one when SOCKS is
    // closed), or none with the reason in `why`.
    static std::optional<QUrl> telegramProxyLink(const std::optional<ClashConfigEntity> &config,
                                                 QString *why = nullptr);
    void openTelegramProxy();

private:
    void rebuild();
    // State of the user-centre module: only the panel service.
    struct _SettingState {
        QPointer<V2boardService> v2;
    } state_;
    QScrollArea *scroll_;
    SettingsTile *setting_ = nullptr;
    SettingsTile *proxy_ = nullptr;
};

#pragma once
// The third tab. For now: the account line and the ways into the settings and the node choice;
// the account, billing and support menu comes with the user-centre screen itself.

#include <QWidget>

class QLabel;
class ShellTile;

class UserCenter : public QWidget {
    Q_OBJECT
public:
    explicit UserCenter(QWidget *parent = nullptr);
    ShellTile *settingTile() const { return setting_; }
    ShellTile *proxyTile() const { return proxy_; }

    void openSetting();
    void openProxy();

private:
    void restyle();
    QLabel *heading_;
    QLabel *email_;
    ShellTile *setting_;
    ShellTile *proxy_;
};

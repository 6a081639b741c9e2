#pragma once
// The connection dashboard, first tab of the main window: profile in use, free-plan notice,
// connection area (animation, speeds, mode switch, connect button), account state and banner.
// It keeps no state: every part is redrawn from the services' values when they change.

#include "bean/account_entity.h"
#include <QPointer>
#include <QWidget>

class ClashService;
class LottieWidget;
class QLabel;
class QPushButton;
class QToolButton;
class V2boardService;
namespace screens {
class Card;
}

class HomePage : public QWidget {
    Q_OBJECT
public:
    // "<plan> · <used> used, <left> left" of a subscription; "" without one.
    static QString usageLine(const std::optional<SubScribeEntity> &sub);
    explicit HomePage(QWidget *parent = nullptr);

    // The mode text the switch compares: the core's "mode", or "Global" when there is none.
    static QString currentMode(const ClashService *clash);

protected:
    void resizeEvent(QResizeEvent *) override;
    void changeEvent(QEvent *) override;

private:
    void build();
    void refresh();         // the whole body
    void refreshConnect();  // the connect button alone
    void refreshAccount();  // the account section alone
    void applyTheme();
    void openProxyScreen();
    void onConnectTapped();
    void sizeConnectionArea();
    int titleWidth() const;

    QPointer<ClashService> clash_;
    QPointer<V2boardService> panel_;

    screens::Card *profileCard_ = nullptr;
    QLabel *profileIcon_ = nullptr;
    QLabel *profileTitle_ = nullptr;
    QToolButton *profileArrow_ = nullptr;
    QWidget *freePlanNotice_ = nullptr;
    QLabel *freePlanIcon_ = nullptr;
    QLabel *freePlanTitle_ = nullptr;
    QLabel *freePlanSubtitle_ = nullptr;
    QPushButton *earnButton_ = nullptr;
    QWidget *connectionArea_ = nullptr;
    LottieWidget *animation_ = nullptr;
    QWidget *connectionColumn_ = nullptr;
    QPushButton *ruleButton_ = nullptr;
    QPushButton *globalButton_ = nullptr;
    screens::Card *connectCard_ = nullptr;
    QLabel *connectIcon_ = nullptr;
    QLabel *connectLabel_ = nullptr;
    screens::Card *accountPanel_ = nullptr;
    QLabel *accountIcon_ = nullptr;
    QLabel *accountTitle_ = nullptr;
    QLabel *accountSubtitle_ = nullptr;
    QLabel *accountUsage_ = nullptr;  // the plan, the traffic used and left
    QPushButton *accountAction_ = nullptr;
    screens::Card *eventsEntry_ = nullptr;  // the ways to earn traffic and time, for every plan
    QLabel *eventsIcon_ = nullptr;
    QLabel *eventsTitle_ = nullptr;
    QLabel *eventsSubtitle_ = nullptr;
    QLabel *eventsArrow_ = nullptr;
    QWidget *bannerArea_ = nullptr;
    QWidget *bannerView_ = nullptr;
};

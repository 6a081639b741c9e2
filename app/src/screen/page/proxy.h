#pragma once
// Node selection: one tab per selector group of the running profile, node cards with their
// latency, the node switch and the latency test. With the core in "direct" mode there is nothing
// to choose and the screen says so.

#include <QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <optional>

class ClashService;
class NodeListView;
class NodeTools;
class QLabel;
class QStackedWidget;
class QTabBar;
class QTimer;
class QToolButton;
class V2boardService;

class Proxy : public QWidget {
    Q_OBJECT
public:
    explicit Proxy(QWidget *parent = nullptr);

    ClashService *service() const;

    // The proxy table's selector groups that get a tab, in table order.
    static QStringList tabGroups(const QJsonObject &proxies);
    // The core's mode, "direct" when there is no configuration or no mode.
    static QString modeOf(const ClashService *clash);

    // The group the latency test measures (the table's "GLOBAL" until a tab is tapped).
    std::optional<QJsonObject> currentGroup() const { return currentGroup_; }
    NodeListView *pageFor(const QString &group) const;

    // The node switch and the latency test, as the cards and the floating button run them.
    QCoro::Task<> switchNode(QString group, QString member);
    QCoro::Task<> testDelay();

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    void clearBody();
    void applyTheme();
    void selectTab(int index);
    void closeScreen();
    void showTestFailDialog();
    void showRewardDialog();
    void placeFab();
    void arrangePages();  // the search, order and hiding of the row over the lists

    QPointer<ClashService> clash_;
    QPointer<V2boardService> panel_;
    QJsonObject proxies_;
    std::optional<QJsonObject> currentGroup_;
    int tabIndex_ = 0;

    QLabel *title_ = nullptr;
    QToolButton *close_ = nullptr;
    QWidget *topBar_ = nullptr;
    QWidget *body_ = nullptr;  // paints the background picture
    QWidget *content_ = nullptr;
    QTabBar *tabs_ = nullptr;
    QStackedWidget *pages_ = nullptr;
    QToolButton *fab_ = nullptr;
    QTimer *delayCoalesce_ = nullptr;
    NodeTools *nodeTools_ = nullptr;
    QString nodeQuery_;
};

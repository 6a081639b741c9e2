#pragma once
// The part of home the live views add: the traffic graph of the last minute, the subscription's
// used / left / expiry and an "Update subscription" button with the download's progress.

#include <QPointer>
#include <QWidget>

#include <optional>

class ClashService;
class QLabel;
class QProgressBar;
class QPushButton;
class TrafficGraph;
class V2boardService;
struct SubscriptionUsage;

class HomeViews : public QWidget {
    Q_OBJECT
public:
    explicit HomeViews(QWidget *parent = nullptr);

    TrafficGraph *graph() const { return graph_; }
    QLabel *usageLabel() const { return usage_; }
    QLabel *statusLabel() const { return status_; }
    QPushButton *updateButton() const { return update_; }
    QProgressBar *progress() const { return progress_; }
    // The figures shown: the profile's header when it gave them, else the panel's account.
    static std::optional<SubscriptionUsage> shownUsage(const ClashService *clash, const V2boardService *panel);
    static QString usageText(const SubscriptionUsage &u);

private:
    void refresh();

    QPointer<ClashService> clash_;
    QPointer<V2boardService> panel_;
    TrafficGraph *graph_ = nullptr;
    QLabel *usage_ = nullptr;
    QLabel *status_ = nullptr;
    QPushButton *update_ = nullptr;
    QProgressBar *progress_ = nullptr;
};

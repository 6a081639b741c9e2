#pragma once
// The live connection list: every connection the core carries with its host, destination, rule,
// chain, totals, speeds, start, inbound and process; sortable by any column, filtered by text;
// one or all can be closed. The list is read while the screen shows.

#include "screen/page/live_view_page.h"

#include <QElapsedTimer>

class ConnectionsFilter;
class ConnectionsModel;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
struct ConnectionsSnapshot;

class ConnectionsPage : public LiveViewPage {
    Q_OBJECT
public:
    explicit ConnectionsPage(QWidget *parent = nullptr);
    ~ConnectionsPage() override;

    ConnectionsModel *model() const { return model_; }
    ConnectionsFilter *filter() const { return filter_; }
    QTableView *table() const { return table_; }
    QLineEdit *filterEdit() const { return filterEdit_; }
    QPushButton *closeButton() const { return close_; }
    QPushButton *closeAllButton() const { return closeAll_; }
    QLabel *totals() const { return totals_; }
    // Takes a snapshot as the feed delivers one (the bench drives it directly).
    void takeSnapshot(const ConnectionsSnapshot &snapshot);

private:
    void feedStarting() override;
    void applyTexts() override;
    void restyle() override;
    void updateTotals();
    void closeSelected();

    ConnectionsModel *model_ = nullptr;
    ConnectionsFilter *filter_ = nullptr;
    QLineEdit *filterEdit_ = nullptr;
    QLabel *totals_ = nullptr;
    QPushButton *close_ = nullptr;
    QPushButton *closeAll_ = nullptr;
    QTableView *table_ = nullptr;
    QElapsedTimer sinceLast_;
};

#include "screen/page/connections.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "screen/widgets/screen_style.h"
#include "screen/widgets/views_style.h"
#include "service/clash_service.h"
#include "service/connections_model.h"
#include "service/controller_feed.h"
#include "translation/clash_translation.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

ConnectionsPage::ConnectionsPage(QWidget *parent)
    : LiveViewPage(QStringLiteral("connections"), "Connections", &ControllerFeed::acquireConnections,
                   &ControllerFeed::releaseConnections, parent) {
    model_ = new ConnectionsModel(this);
    filter_ = new ConnectionsFilter(this);
    filter_->setSourceModel(model_);

    const views::ViewsStyle s = views::ViewsStyle::current();
    auto *bar = new QHBoxLayout;
    filterEdit_ = new QLineEdit(this);
    filterEdit_->setObjectName("connectionsFilter");
    filterEdit_->setClearButtonEnabled(true);
    connect(filterEdit_, &QLineEdit::textChanged, filter_, &ConnectionsFilter::setText);
    bar->addWidget(filterEdit_, 1);
    totals_ = new QLabel(this);
    totals_->setObjectName("connectionsTotals");
    bar->addWidget(totals_);
    close_ = new QPushButton(this);
    close_->setObjectName("connectionsClose");
    close_->setEnabled(false);
    connect(close_, &QPushButton::clicked, this, &ConnectionsPage::closeSelected);
    bar->addWidget(close_);
    closeAll_ = new QPushButton(this);
    closeAll_->setObjectName("connectionsCloseAll");
    connect(closeAll_, &QPushButton::clicked, this, [this] {
        if (clash_) startDetached(clash_->controllerFeed()->closeAllConnections(), "closeAllConnections");
    });
    bar->addWidget(closeAll_);
    body_->addLayout(bar);

    table_ = new QTableView(this);
    table_->setObjectName("connectionsTable");
    table_->setModel(filter_);
    table_->setSortingEnabled(true);
    table_->sortByColumn(ConnectionsModel::Start, Qt::DescendingOrder);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->setAlternatingRowColors(false);
    table_->verticalHeader()->hide();
    // Fixed row heights and column widths: a table with thousands of rows never measures them.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(s.rowHeight);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table_->horizontalHeader()->setStretchLastSection(true);
    const int widths[] = {180, 150, 150, 150, 80, 80, 90, 90, 70, 100, 100};
    for (int c = 0; c < ConnectionsModel::ColumnCount; ++c) table_->setColumnWidth(c, widths[c]);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { close_->setEnabled(table_->selectionModel()->hasSelection()); });
    body_->addWidget(table_, 1);

    if (clash_) {
        connect(clash_->controllerFeed(), &ControllerFeed::connections, this, &ConnectionsPage::takeSnapshot);
    }
    connect(model_, &QAbstractItemModel::rowsInserted, this, &ConnectionsPage::updateTotals);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, &ConnectionsPage::updateTotals);
    connect(filter_, &QAbstractItemModel::rowsInserted, this, &ConnectionsPage::updateTotals);
    connect(filter_, &QAbstractItemModel::rowsRemoved, this, &ConnectionsPage::updateTotals);
    follow();
}

ConnectionsPage::~ConnectionsPage() = default;

// The first snapshot after a pause has no interval to turn into speeds.
void ConnectionsPage::feedStarting() { sinceLast_.invalidate(); }

void ConnectionsPage::takeSnapshot(const ConnectionsSnapshot &snapshot) {
    const qint64 elapsed = sinceLast_.isValid() ? sinceLast_.restart() : 0;
    if (!sinceLast_.isValid()) sinceLast_.start();
    model_->apply(snapshot, elapsed);
    updateTotals();
}

void ConnectionsPage::updateTotals() {
    totals_->setText(
        trParams("Connections totals", {{"shown", QString::number(filter_->rowCount())},
                                        {"all", QString::number(model_->rowCount())},
                                        {"up", ConnectionsModel::formatBytes(model_->uploadTotal())},
                                        {"down", ConnectionsModel::formatBytes(model_->downloadTotal())}}));
}

void ConnectionsPage::closeSelected() {
    if (!clash_) return;
    for (const QModelIndex &i : table_->selectionModel()->selectedRows()) {
        const QString id = i.data(ConnectionsModel::IdRole).toString();
        startDetached(clash_->controllerFeed()->closeConnection(id), "closeConnection");
    }
    table_->clearSelection();
}

void ConnectionsPage::applyTexts() {
    filterEdit_->setPlaceholderText(tr_("Filter connections"));
    close_->setText(tr_("Close"));
    closeAll_->setText(tr_("Close all"));
    model_->headerDataChanged(Qt::Horizontal, 0, ConnectionsModel::ColumnCount - 1);
    updateTotals();
}

void ConnectionsPage::restyle() {
    const views::ViewsStyle s = views::ViewsStyle::current();
    table_->setFont(s.body);
    totals_->setFont(s.small);
}

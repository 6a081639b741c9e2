#pragma once
// The live connection list as a table, updated in place from each snapshot: rows are keyed by the
// connection id, so a snapshot only removes the rows that ended, changes the cells that moved and
// appends the new ones; views keep their selection and scroll position.

#include "service/controller_feed.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QSortFilterProxyModel>
#include <QVector>

class ConnectionsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        Host,
        Destination,
        Rule,
        Chain,
        Upload,
        Download,
        UpSpeed,
        DownSpeed,
        Start,
        Inbound,
        Process,
        ColumnCount
    };
    // The raw value a column sorts by (numbers as numbers, times as times).
    static constexpr int SortRole = Qt::UserRole + 1;
    static constexpr int IdRole = Qt::UserRole + 2;

    explicit ConnectionsModel(QObject *parent = nullptr);

    // Applies one snapshot taken `elapsedMs` after the one before (the speeds are the bytes moved
    // in between); 0 leaves the speeds as they were.
    void apply(const ConnectionsSnapshot &snapshot, qint64 elapsedMs);
    void clear();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const ConnectionRecord *record(int row) const;
    int rowOf(const QString &id) const { return rowOfId_.value(id, -1); }
    qint64 uploadTotal() const { return uploadTotal_; }
    qint64 downloadTotal() const { return downloadTotal_; }

    // The text of each column; headers are translation keys.
    static QString headerKey(int column);
    static QString formatBytes(qint64 bytes);
    static QString formatSpeed(qint64 bytesPerSecond);

private:
    struct Row {
        ConnectionRecord rec;
        qint64 upSpeed = 0;
        qint64 downSpeed = 0;
    };
    QVariant display(const Row &row, int column) const;
    QVector<Row> rows_;
    QHash<QString, int> rowOfId_;
    qint64 uploadTotal_ = 0, downloadTotal_ = 0;
};

// Sorts by any column's raw value and keeps the rows whose text holds the filter text.
class ConnectionsFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit ConnectionsFilter(QObject *parent = nullptr);
    void setText(const QString &text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    QString text_;
};

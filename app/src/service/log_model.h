#pragma once
// The live log as a ring of at most `capacity` lines: the oldest go as new ones come. Lines are
// taken in batches (one insert per batch, not per line), so a core logging a thousand lines a
// second costs the view a few updates a second. While paused, lines wait (up to the capacity)
// and arrive on resume.

#include "service/controller_feed.h"

#include <QAbstractListModel>
#include <QSortFilterProxyModel>
#include <QTimer>

#include <deque>

class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int LevelRole = Qt::UserRole + 1;
    static constexpr int kDefaultCapacity = 5000;
    explicit LogModel(int capacity = kDefaultCapacity, QObject *parent = nullptr);

    void push(const LogEntry &entry);
    // Moves what waits into the rows now (the batch timer calls it every `batchMs`).
    void flush();
    void setBatchInterval(int ms) { batch_.setInterval(ms); }
    void setPaused(bool paused);
    bool paused() const { return paused_; }
    void clear();
    int capacity() const { return capacity_; }
    int waiting() const { return int(pending_.size()); }
    // Lines dropped since the last clear: past the capacity while paused.
    qint64 dropped() const { return dropped_; }

    const LogEntry &entry(int row) const { return rows_[std::size_t(row)]; }
    // "HH:mm:ss [level] text", the form copy uses.
    static QString lineText(const LogEntry &e);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    int capacity_;
    std::deque<LogEntry> rows_;
    std::deque<LogEntry> pending_;
    bool paused_ = false;
    qint64 dropped_ = 0;
    QTimer batch_;
};

// The lines holding the search text.
class LogFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit LogFilter(QObject *parent = nullptr) : QSortFilterProxyModel(parent) {}
    void setText(const QString &text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    QString text_;
};

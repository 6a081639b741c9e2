#include "service/connections_model.h"

#include "translation/clash_translation.h"

#include <algorithm>

ConnectionsModel::ConnectionsModel(QObject *parent) : QAbstractTableModel(parent) {}

void ConnectionsModel::apply(const ConnectionsSnapshot &snapshot, qint64 elapsedMs) {
    uploadTotal_ = snapshot.uploadTotal;
    downloadTotal_ = snapshot.downloadTotal;
    QHash<QString, const ConnectionRecord *> incoming;
    incoming.reserve(snapshot.connections.size());
    for (const ConnectionRecord &r : snapshot.connections) incoming.insert(r.id, &r);

    // Ended ones go first, in runs from the bottom, so the rows above keep their numbers.
    int row = int(rows_.size()) - 1;
    while (row >= 0) {
        if (incoming.contains(rows_[row].rec.id)) {
            --row;
            continue;
        }
        int first = row;
        while (first > 0 && !incoming.contains(rows_[first - 1].rec.id)) --first;
        beginRemoveRows({}, first, row);
        rows_.remove(first, row - first + 1);
        endRemoveRows();
        row = first - 1;
    }
    rowOfId_.clear();
    for (int i = 0; i < rows_.size(); ++i) rowOfId_.insert(rows_[i].rec.id, i);

    // Byte counts and speeds move every time; the rest rarely. Only the moved columns are
    // signalled, so a view sorted or filtered by another column need not sort again.
    int firstBytes = -1, lastBytes = -1, firstRow = -1, lastRow = -1;
    for (int i = 0; i < rows_.size(); ++i) {
        Row &r = rows_[i];
        const ConnectionRecord &now = *incoming.value(r.rec.id);
        const qint64 up = elapsedMs > 0 ? qMax<qint64>(0, (now.upload - r.rec.upload) * 1000 / elapsedMs) : r.upSpeed;
        const qint64 down =
            elapsedMs > 0 ? qMax<qint64>(0, (now.download - r.rec.download) * 1000 / elapsedMs) : r.downSpeed;
        const bool bytes =
            now.upload != r.rec.upload || now.download != r.rec.download || up != r.upSpeed || down != r.downSpeed;
        const bool other = now.chains != r.rec.chains || now.process != r.rec.process || now.rule != r.rec.rule ||
                           now.host != r.rec.host || now.destinationIP != r.rec.destinationIP;
        r.upSpeed = up;
        r.downSpeed = down;
        if (other) {
            r.rec = now;
            if (firstRow < 0) firstRow = i;
            lastRow = i;
        } else if (bytes) {
            r.rec.upload = now.upload;
            r.rec.download = now.download;
            if (firstBytes < 0) firstBytes = i;
            lastBytes = i;
        }
    }
    if (firstRow >= 0) emit dataChanged(index(firstRow, 0), index(lastRow, ColumnCount - 1));
    if (firstBytes >= 0) emit dataChanged(index(firstBytes, Upload), index(lastBytes, DownSpeed));

    QVector<Row> added;
    for (const ConnectionRecord &r : snapshot.connections)
        if (!rowOfId_.contains(r.id)) {
            rowOfId_.insert(r.id, int(rows_.size() + added.size()));
            added.push_back(Row{r, 0, 0});
        }
    if (!added.isEmpty()) {
        beginInsertRows({}, int(rows_.size()), int(rows_.size() + added.size() - 1));
        rows_ += added;
        endInsertRows();
    }
}

void ConnectionsModel::clear() {
    beginResetModel();
    rows_.clear();
    rowOfId_.clear();
    endResetModel();
}

int ConnectionsModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int ConnectionsModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

const ConnectionRecord *ConnectionsModel::record(int row) const {
    return row >= 0 && row < rows_.size() ? &rows_[row].rec : nullptr;
}

QString ConnectionsModel::formatBytes(qint64 bytes) {
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    double v = double(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    return u == 0 ? QStringLiteral("%1 B").arg(bytes)
                  : QStringLiteral("%1 %2").arg(v, 0, 'f', 1).arg(QLatin1String(units[u]));
}

QString ConnectionsModel::formatSpeed(qint64 bytesPerSecond) { return formatBytes(bytesPerSecond) + "/s"; }

QString ConnectionsModel::headerKey(int column) {
    switch (column) {
    case Host: return QStringLiteral("Host");
    case Destination: return QStringLiteral("Destination");
    case Rule: return QStringLiteral("Rule");
    case Chain: return QStringLiteral("Chain");
    case Upload: return QStringLiteral("Upload");
    case Download: return QStringLiteral("Download");
    case UpSpeed: return QStringLiteral("Upload speed");
    case DownSpeed: return QStringLiteral("Download speed");
    case Start: return QStringLiteral("Start time");
    case Inbound: return QStringLiteral("Inbound");
    case Process: return QStringLiteral("Process");
    }
    return {};
}

QVariant ConnectionsModel::display(const Row &row, int column) const {
    const ConnectionRecord &r = row.rec;
    switch (column) {
    case Host: return r.host.isEmpty() ? r.destinationIP : r.host;
    case Destination: return (r.destinationIP.isEmpty() ? r.host : r.destinationIP) + ':' + r.destinationPort;
    case Rule: return r.rulePayload.isEmpty() ? r.rule : r.rule + " (" + r.rulePayload + ')';
    case Chain: {
        // Read from the outermost group to the node that carries it.
        QStringList c = r.chains;
        std::reverse(c.begin(), c.end());
        return c.join(QStringLiteral(" → "));
    }
    case Upload: return formatBytes(r.upload);
    case Download: return formatBytes(r.download);
    case UpSpeed: return formatSpeed(row.upSpeed);
    case DownSpeed: return formatSpeed(row.downSpeed);
    case Start: return r.start.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    case Inbound: return r.network.isEmpty() ? r.inbound : r.inbound + " / " + r.network;
    case Process: return r.process;
    }
    return {};
}

QVariant ConnectionsModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    const Row &row = rows_[index.row()];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return display(row, index.column());
    if (role == IdRole) return row.rec.id;
    if (role == SortRole) {
        switch (index.column()) {
        case Upload: return row.rec.upload;
        case Download: return row.rec.download;
        case UpSpeed: return row.upSpeed;
        case DownSpeed: return row.downSpeed;
        case Start: return row.rec.start;
        default: return display(row, index.column()).toString().toLower();
        }
    }
    if (role == Qt::TextAlignmentRole && index.column() >= Upload && index.column() <= DownSpeed)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant ConnectionsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return tr_(headerKey(section));
}

ConnectionsFilter::ConnectionsFilter(QObject *parent) : QSortFilterProxyModel(parent) {
    setSortRole(ConnectionsModel::SortRole);
    setDynamicSortFilter(true);
}

void ConnectionsFilter::setText(const QString &text) {
    if (text == text_) return;
    text_ = text;
    invalidateFilter();
}

bool ConnectionsFilter::filterAcceptsRow(int sourceRow, const QModelIndex &) const {
    if (text_.isEmpty()) return true;
    const QAbstractItemModel *m = sourceModel();
    for (int c = 0; c < m->columnCount(); ++c) {
        if (c >= ConnectionsModel::Upload && c <= ConnectionsModel::DownSpeed) continue;
        if (m->index(sourceRow, c).data().toString().contains(text_, Qt::CaseInsensitive)) return true;
    }
    return false;
}

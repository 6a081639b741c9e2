#include "service/log_model.h"

LogModel::LogModel(int capacity, QObject *parent) : QAbstractListModel(parent), capacity_(qMax(1, capacity)) {
    batch_.setInterval(100);
    connect(&batch_, &QTimer::timeout, this, &LogModel::flush);
}

void LogModel::push(const LogEntry &entry) {
    pending_.push_back(entry);
    if (int(pending_.size()) > capacity_) {
        pending_.pop_front();
        ++dropped_;
    }
    if (!paused_ && !batch_.isActive()) batch_.start();
}

void LogModel::flush() {
    batch_.stop();
    if (paused_ || pending_.empty()) return;
    const int incoming = int(pending_.size());
    // Lines that would fall off again at once never enter.
    const int overflow = int(rows_.size()) + incoming - capacity_;
    if (overflow > 0) {
        const int gone = qMin(overflow, int(rows_.size()));
        if (gone > 0) {
            beginRemoveRows({}, 0, gone - 1);
            rows_.erase(rows_.begin(), rows_.begin() + gone);
            endRemoveRows();
        }
    }
    while (int(pending_.size()) > capacity_ - int(rows_.size())) pending_.pop_front();
    if (pending_.empty()) return;
    beginInsertRows({}, int(rows_.size()), int(rows_.size() + pending_.size() - 1));
    rows_.insert(rows_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    endInsertRows();
}

void LogModel::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (!paused_) flush();
}

void LogModel::clear() {
    beginResetModel();
    rows_.clear();
    pending_.clear();
    dropped_ = 0;
    endResetModel();
}

QString LogModel::lineText(const LogEntry &e) {
    return e.time.toString(QStringLiteral("HH:mm:ss")) + " [" + logLevelName(e.level) + "] " + e.text;
}

int LogModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant LogModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const LogEntry &e = rows_[std::size_t(index.row())];
    if (role == Qt::DisplayRole) return lineText(e);
    if (role == LevelRole) return int(e.level);
    return {};
}

void LogFilter::setText(const QString &text) {
    if (text == text_) return;
    text_ = text;
    invalidateFilter();
}

bool LogFilter::filterAcceptsRow(int sourceRow, const QModelIndex &) const {
    if (text_.isEmpty()) return true;
    return static_cast<const LogModel *>(sourceModel())->entry(sourceRow).text.contains(text_, Qt::CaseInsensitive);
}

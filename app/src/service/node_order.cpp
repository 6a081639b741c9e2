#include "service/node_order.h"

#include "http/request.h"
#include "service/clash_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <memory>

QString nodeSortName(NodeSort s) {
    switch (s) {
    case NodeSort::Latency: return QStringLiteral("latency");
    case NodeSort::Name: return QStringLiteral("name");
    case NodeSort::Profile: break;
    }
    return QStringLiteral("profile");
}

NodeSort nodeSortFrom(const QString &name) {
    if (name == QLatin1String("latency")) return NodeSort::Latency;
    if (name == QLatin1String("name")) return NodeSort::Name;
    return NodeSort::Profile;
}

namespace {
// Rank of a delay in the latency order: measured, untested, timed out, failed.
int rank(int d) {
    if (d > 0) return 0;
    if (d == 0) return 1;
    if (d == kDelayTimeout) return 2;
    return 3;
}
}  // namespace

QStringList arrangeNodes(const QStringList &members, const QMap<QString, int> &delays, const QString &query,
                         NodeSort sort, bool hideFailed) {
    QStringList out;
    const QString q = query.trimmed();
    for (const QString &m : members) {
        if (!q.isEmpty() && !m.contains(q, Qt::CaseInsensitive)) continue;
        const int d = delays.value(m, 0);
        if (hideFailed && (d == kDelayError || d == kDelayTimeout)) continue;
        out << m;
    }
    if (sort == NodeSort::Name) {
        std::stable_sort(out.begin(), out.end(), [](const QString &a, const QString &b) {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
    } else if (sort == NodeSort::Latency) {
        std::stable_sort(out.begin(), out.end(), [&](const QString &a, const QString &b) {
            const int da = delays.value(a, 0), db = delays.value(b, 0);
            if (rank(da) != rank(db)) return rank(da) < rank(db);
            return rank(da) == 0 && da < db;
        });
    }
    return out;
}

int delayFromReply(int status, const QByteArray &body) {
    if (status == 200) {
        const int ms = QJsonDocument::fromJson(body).object().value("delay").toInt();
        return ms > 0 ? ms : kDelayError;
    }
    if (status == 504) return kDelayTimeout;
    return kDelayError;
}

DelayTester::DelayTester(ClashService *clash, QObject *parent) : QObject(parent), clash_(clash) {}

QCoro::Task<> DelayTester::run(QStringList names, int timeoutMs) {
    if (running_ || !clash_) co_return;
    QPointer<DelayTester> self(this);
    running_ = true;
    done_ = 0;
    total_ = int(names.size());
    emit progress(done_, total_);
    const QString url = clash_->testUrl();
    auto next = std::make_shared<int>(0);
    // A few workers take the next name each; results land in the order the core answers.
    auto worker = [](QPointer<DelayTester> t, QStringList all, std::shared_ptr<int> at, QString testUrl,
                     int timeout) -> QCoro::Task<> {
        while (t && *at < all.size()) {
            const QString name = all[(*at)++];
            const QString path = "/proxies/" + QString::fromLatin1(QUrl::toPercentEncoding(name)) +
                                 "/delay?timeout=" + QString::number(timeout) +
                                 "&url=" + QString::fromLatin1(QUrl::toPercentEncoding(testUrl));
            int value = kDelayError;
            try {
                const ControllerReply r = co_await Request::send("GET", path);
                value = delayFromReply(r.status, r.body);
            } catch (const ControllerError &e) { value = delayFromReply(e.status, {}); }
            if (!t) co_return;
            ++t->done_;
            if (t->clash_) t->clash_->noteDelay(name, value);
            emit t->result(name, value);
            emit t->progress(t->done_, t->total_);
        }
    };
    std::vector<QCoro::Task<>> workers;
    for (int i = 0; i < kParallel; ++i) workers.push_back(worker(self, names, next, url, timeoutMs));
    for (auto &w : workers) co_await w;
    if (!self) co_return;
    if (clash_) clash_->flushDelayMap();
    running_ = false;
}

#pragma once
// The proxy screen's node list as the user arranges it: a name search, an order (the profile's,
// by latency, by name) and hiding the nodes whose test failed; and the latency test through the
// controller, which tells a timeout (504) from an error (503) and reports each node as it ends.

#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class ClashService;

// Delay values beside the milliseconds: 0 or absent = not tested.
constexpr int kDelayError = -1;    // the core could not reach the test URL through the node (503)
constexpr int kDelayTimeout = -2;  // the core gave up waiting (504)

enum class NodeSort { Profile, Latency, Name };
QString nodeSortName(NodeSort s);            // "profile", "latency", "name"
NodeSort nodeSortFrom(const QString &name);  // unknown: Profile

// `members` filtered by `query` (case-insensitive, in the name) and ordered; by latency the
// measured ones come first, fastest first, then the untested, the timeouts, the errors.
QStringList arrangeNodes(const QStringList &members, const QMap<QString, int> &delays, const QString &query,
                         NodeSort sort, bool hideFailed);

// The value a controller delay answer stands for.
int delayFromReply(int status, const QByteArray &body);

class DelayTester : public QObject {
    Q_OBJECT
public:
    explicit DelayTester(ClashService *clash, QObject *parent = nullptr);
    // Tests `names`, a few at a time; each result goes to the service's delay map as it comes.
    QCoro::Task<> run(QStringList names, int timeoutMs = 5000);
    int done() const { return done_; }
    int total() const { return total_; }
    bool running() const { return running_; }
    static constexpr int kParallel = 6;

signals:
    void progress(int done, int total);
    void result(const QString &name, int delay);

private:
    QPointer<ClashService> clash_;
    int done_ = 0, total_ = 0;
    bool running_ = false;
};

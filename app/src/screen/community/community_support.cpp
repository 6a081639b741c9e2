#include "screen/community/community_support.h"

#include "model/app_style.h"

#include "foundation/log.h"
#include "screen/widgets/screen_style.h"
#include "tools/helper.h"
#include "ui/modal_barrier.h"

#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QQueue>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTimer>
#include <QUrl>

static void initCommunityResources() { Q_INIT_RESOURCE(community); }

namespace community {

namespace {
QString iconPath(const QString &name) {
    static const bool registered = (initCommunityResources(), true);
    Q_UNUSED(registered);
    return QStringLiteral(":/community/%1.svg").arg(name);
}

struct Snack {
    QString text;
    int ms;
};
QQueue<Snack> &queue() {
    static QQueue<Snack> q;
    return q;
}
QPointer<QLabel> &current() {
    static QPointer<QLabel> c;
    return c;
}

void showNext() {
    if (current() || queue().isEmpty()) return;
    const Snack s = queue().dequeue();
    QWidget *host = modalHost();
    auto *bar = new QLabel(s.text, host);
    bar->setObjectName("snackBar");
    bar->setTextFormat(Qt::PlainText);
    bar->setStyleSheet(sheets::snackBar());
    bar->adjustSize();
    if (host) {
        bar->setMinimumWidth(qMin(host->width() - 40, 320));
        bar->adjustSize();
        bar->move((host->width() - bar->width()) / 2, host->height() - bar->height() - 24);
    }
    bar->show();
    bar->raise();
    current() = bar;
    QTimer::singleShot(s.ms, bar, [bar] {
        bar->hide();
        bar->deleteLater();
        current() = nullptr;
        showNext();
    });
}
}  // namespace

bool hasIcon(const QString &name) { return QFile::exists(iconPath(name)); }

QPixmap icon(const QString &name, int size, const QColor &tint, qreal dpr) {
    QSvgRenderer svg(iconPath(name));
    if (!svg.isValid()) {
        debugLog("missing icon: " + iconPath(name));
        return {};
    }
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, size, size));
    if (tint.isValid()) {
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(QRectF(0, 0, size, size), tint);
    }
    return pm;
}

void showSnackBar(const QString &text, int ms) {
    queue().enqueue({text, ms});
    showNext();
}

QWidget *currentSnackBar() { return current(); }

QString money(std::optional<qint64> cents, std::optional<QString> currency) {
    if (!cents || !currency) return kMissing;
    return QString::number(double(*cents) / 100.0, 'f', 2) + QLatin1Char(' ') + *currency;
}

QString commissionText(std::optional<qint64> cents, std::optional<QString> currency) {
    if (!cents || !currency) return kMissing;
    if (*cents == 0) return QStringLiteral("0 ") + *currency;
    return money(cents, currency);
}

std::optional<qint64> statAt(const QList<qint64> *stat, int index) {
    if (!stat || index < 0 || index >= stat->size()) return std::nullopt;
    return stat->at(index);
}

QString maskBindCommand(const QString &command) {
    static const QString prefix = QStringLiteral("/bind ");
    const QString address = command.startsWith(prefix) ? command.mid(prefix.size()) : command;
    const QUrl url(address);
    QString origin;
    if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty())
        origin = url.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo) + "/";
    const QString secret = address.mid(origin.size());
    const QString tail = secret.size() > 8 ? secret.right(4) : QString();
    const QString shown = origin + QStringLiteral("••••••••") + tail;
    return command.startsWith(prefix) ? prefix + shown : shown;
}

QString joinWithSlash(const QString &base, const QString &path) {
    QString b = base;
    while (b.endsWith('/')) b.chop(1);
    QString p = path;
    while (p.startsWith('/')) p.remove(0, 1);
    return b + QLatin1Char('/') + p;
}

QString plainText(const QString &content) {
    // Paragraph and line breaks keep their lines; everything else of the markup goes.
    static const QRegularExpression breaks(QStringLiteral("(?i)</p\\s*>|<br\\s*/?>|</li\\s*>|</h[1-6]\\s*>"));
    QString marked = content;
    marked.replace(breaks, QStringLiteral("\n"));
    return removeHtmlTags(marked).trimmed();
}

}  // namespace community

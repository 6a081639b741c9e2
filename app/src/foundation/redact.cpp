#include "foundation/redact.h"

#include <QRegularExpression>

QString redactedUrl(const QString &text) {
    QString out = text;
    // Userinfo: from "//" up to the last '@' before the end of the authority.
    static const QRegularExpression userinfo(QStringLiteral("(//)[^/?#@\\s]*@"));
    out.replace(userinfo, QStringLiteral("\\1***@"));
    // Query and fragment values; a carried link, percent-encoded or not, is a value and goes whole.
    const qsizetype q = out.indexOf('?');
    if (q < 0) return out;
    QString query = out.mid(q + 1);
    QString fragment;
    if (const qsizetype h = query.indexOf('#'); h >= 0) {
        fragment = query.mid(h);
        query.truncate(h);
    }
    QStringList items = query.split('&');
    for (QString &item : items) {
        const qsizetype eq = item.indexOf('=');
        if (eq >= 0) {
            if (eq + 1 < item.size()) item = item.left(eq + 1) + QStringLiteral("***");
        } else if (!item.isEmpty()) {
            item = QStringLiteral("***");
        }
    }
    return out.left(q + 1) + items.join('&') + (fragment.isEmpty() ? QString() : QStringLiteral("#***"));
}

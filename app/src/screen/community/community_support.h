#pragma once
// Pieces of the account-area screens: their bundled icons, the snack bar, and the texts they
// derive from panel values (money in hundredths, the masked bind command, joined addresses).

#include <QColor>
#include <QList>
#include <QPixmap>
#include <QString>

#include <optional>

class QWidget;

namespace community {

// An icon of ":/community/<name>.svg" drawn `size` square in `tint`; a missing one is a loud log
// line and an empty pixmap.
QPixmap icon(const QString &name, int size, const QColor &tint, qreal dpr = 1.0);
bool hasIcon(const QString &name);

// A message at the bottom of the window for `ms`; a second one waits for the first to go.
void showSnackBar(const QString &text, int ms = 4000);
// The snack bar on show, or null.
QWidget *currentSnackBar();

// The shown form of values that may be missing.
inline const QString kMissing = QStringLiteral("—");
// 1234 and "CNY" -> "12.34 CNY"; missing amount or currency -> "—".
QString money(std::optional<qint64> cents, std::optional<QString> currency);
// The current commission: 0 -> "0 CNY", otherwise as money().
QString commissionText(std::optional<qint64> cents, std::optional<QString> currency);
// `stat` position `index`, or none when the panel sent fewer.
std::optional<qint64> statAt(const QList<qint64> *stat, int index);

// The bind command with the subscription address's secret part hidden: the origin stays, the
// rest shows as dots and its last four characters.
QString maskBindCommand(const QString &command);
// `base` and `path` with exactly one "/" between them.
QString joinWithSlash(const QString &base, const QString &path);

// Drawn for the user: the text of a notice without the panel's markup.
QString plainText(const QString &content);

}  // namespace community

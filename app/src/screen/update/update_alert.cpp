#include "screen/update/update_alert.h"

#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/widgets/screen_style.h"
#include "translation/clash_translation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
QString fill(QString t, const QString &app, const QString &installed, const QString &store) {
    return t.replace("{{appName}}", app)
        .replace("{{currentInstalledVersion}}", installed)
        .replace("{{currentAppStoreVersion}}", store);
}
}  // namespace

UpdateAlertTexts UpdateAlert::texts(const QString &languageCode, const QString &appName,
                                    const QString &installedVersion, const QString &storeVersion) {
    // Looked up for the language asked, not the one in use: other languages read the English keys.
    const auto table = ClashTranslations::keys();
    const auto text = [&](const char *key) {
        return ClashTranslations::resolve(table, languageCode, QString(), QString::fromUtf8(key));
    };
    UpdateAlertTexts t{text("Update App?"),
                       text("A new version of {{appName}} is available! Version {{currentAppStoreVersion}} is now "
                            "available-you have {{currentInstalledVersion}}."),
                       text("Would you like to update it now?"),
                       text("Release Notes"),
                       text("IGNORE"),
                       text("LATER"),
                       text("UPDATE NOW")};
    t.message = fill(t.message, appName, installedVersion, storeVersion);
    return t;
}

UpdateAlert::UpdateAlert(const AppcastItem &item, const QString &appName, const QString &installedVersion,
                         QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("updateAlert");
    setAttribute(Qt::WA_TranslucentBackground);
    setModal(true);
    const ThemeData &theme = ThemeController::instance().current();
    const UpdateAlertTexts t =
        texts(Localization::instance().languageCode(), appName, installedVersion, item.displayVersion);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(24, 22, 24, 14);
    col->setSpacing(10);
    auto label = [&](const QString &text, const QString &name, int size, int weight) {
        auto *l = new QLabel(text, this);
        l->setObjectName(name);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignHCenter);
        QFont f = theme.primaryTitleLarge.font(theme.fontFamily);
        f.setPixelSize(size);
        f.setWeight(QFont::Weight(weight));
        l->setFont(f);
        col->addWidget(l);
        return l;
    };
    label(t.title, "title", 18, 700);
    label(t.message, "message", 14, 400);
    label(t.prompt, "prompt", 14, 400);
    if (!item.releaseNotes.isEmpty()) {
        label(t.releaseNotes, "releaseNotesHeading", 14, 700);
        QLabel *notes = label(item.releaseNotes, "releaseNotes", 13, 400);
        notes->setAlignment(Qt::AlignLeft);
        notes->setTextFormat(Qt::PlainText);
    }
    col->addSpacing(6);
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    auto button = [&](const QString &text, const QString &name, Choice c) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(name);
        b->setCursor(Qt::PointingHandCursor);
        b->setFlat(true);
        b->setMinimumHeight(36);
        b->setStyleSheet(sheets::alertButton(c == UpdateNow));
        connect(b, &QPushButton::clicked, this, [this, c] { choose(c); });
        row->addWidget(b);
        return b;
    };
    ignore_ = button(t.ignore, "ignore", Ignore);
    later_ = button(t.later, "later", Later);
    update_ = button(t.updateNow, "updateNow", UpdateNow);
    update_->setDefault(true);
    col->addLayout(row);
    setFixedWidth(360);
}

void UpdateAlert::choose(Choice c) {
    choice_ = c;
    emit chosen(c);
    if (c == UpdateNow) accept();
    else reject();
}

void UpdateAlert::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeData &theme = ThemeController::instance().current();
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(path, theme.dialogBackground.isValid() ? theme.dialogBackground : theme.surface);
    p.setPen(QPen(screens::ink(theme.dark, theme.dark ? 30 : 25), 1));
    p.drawPath(path);
}

// The tray's rocket: the bundled .ico files are what the SVG art draws, they hold every size tray
// hosts ask for, and the connected one is told apart by its lit flame.
#include "tray/app_tray.h"
#include "tray/tray_icon_art.h"

#include <algorithm>
#include <cstdlib>

#include <QBuffer>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

namespace {

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every image inside an .ico, decoded; the PNG bytes of one may differ with the encoder's build.
QList<QImage> icoImages(QByteArray bytes) {
    QBuffer buf(&bytes);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf, "ico");
    QList<QImage> out;
    for (int i = 0; i < reader.imageCount(); ++i) {
        if (!reader.jumpToImage(i)) break;
        out << reader.read().convertToFormat(QImage::Format_ARGB32);
    }
    return out;
}

// Largest difference of any channel of any pixel; -1 when the sizes differ.
int maxChannelDelta(const QImage &a, const QImage &b) {
    if (a.size() != b.size()) return -1;
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return worst;
}

int flamePixels(const QImage &img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qAlpha(p) > 200 && qRed(p) > 200 && qGreen(p) < 170 && qBlue(p) < 90) ++n;
        }
    return n;
}

TEST(TrayIcon, BundledIconsAreTheArtAtEverySize) {
    const struct {
        QString asset;
        const char *art;
        bool lit;
    } cases[] = {{kTrayIcon, "rocket", false}, {kTrayIconConnected, "rocket_connected", true}};
    QList<QSize> wanted;
    for (int s : trayart::sizes()) wanted << QSize(s, s);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.art);
        const QByteArray svg = readAll(QStringLiteral(PM_SOURCE_DIR "/app/resources/tray/%1.svg").arg(c.art));
        ASSERT_FALSE(svg.isEmpty());
        const QIcon icon = TrayIconView::iconFor(c.asset);  // also brings the bundled assets in
        const QByteArray ico = trayart::icoFromSvg(svg);
        ASSERT_FALSE(ico.isEmpty());
        const QList<QImage> fresh = icoImages(ico), bundled = icoImages(readAll(":/" + c.asset));
        ASSERT_EQ(fresh.size(), bundled.size()) << "redraw with scripts/tray-icons";
        ASSERT_FALSE(fresh.isEmpty());
        for (qsizetype i = 0; i < fresh.size(); ++i) {
            const int delta = maxChannelDelta(fresh[i], bundled[i]);
            EXPECT_TRUE(delta >= 0 && delta <= 8)
                << fresh[i].width() << "px differs by " << delta << ": redraw with scripts/tray-icons";
        }

        QList<QSize> have = icon.availableSizes();
        std::sort(have.begin(), have.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
        EXPECT_EQ(have, wanted);
        for (int s : {16, 22, 32}) {
            const QImage img = icon.pixmap(QSize(s, s)).toImage();
            EXPECT_EQ(img.size(), QSize(s, s));
            EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << s << ": the corners stay clear";
            EXPECT_EQ(flamePixels(img) > 0, c.lit) << s;
        }
    }
}

TEST(TrayIcon, AMissingIconIsNoIcon) {
    EXPECT_TRUE(TrayIconView::iconFor(QStringLiteral("assets/images/no-such.ico")).isNull());
    EXPECT_TRUE(trayart::icoFromSvg("not an svg").isEmpty());
}

}  // namespace

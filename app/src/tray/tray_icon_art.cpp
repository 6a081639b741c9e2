#include "tray/tray_icon_art.h"

#include <QBuffer>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

namespace trayart {
namespace {

void put16(QByteArray &out, quint16 v) {
    const quint16 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char *>(&le), 2);
}
void put32(QByteArray &out, quint32 v) {
    const quint32 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char *>(&le), 4);
}

// A 32-bit BGRA device-independent bitmap as .ico entries hold it: bottom-up rows, the height
// counted twice (colour plus mask), then the 1-bit transparency mask.
QByteArray dib(const QImage &source) {
    const QImage img = source.convertToFormat(QImage::Format_ARGB32);
    const int w = img.width(), h = img.height();
    QByteArray out;
    put32(out, 40);
    put32(out, quint32(w));
    put32(out, quint32(h * 2));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);  // BI_RGB
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        const auto *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) put32(out, line[x]);  // ARGB32 in memory order is BGRA
    }
    const int maskStride = ((w + 31) / 32) * 4;
    for (int y = h - 1; y >= 0; --y) {
        QByteArray row(maskStride, '\0');
        const auto *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < w; ++x)
            if (qAlpha(line[x]) == 0) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        out += row;
    }
    return out;
}

}  // namespace

QList<int> sizes() { return {16, 20, 22, 24, 32, 40, 48, 64, 96, 128, 256}; }

QImage render(const QByteArray &svg, int size) {
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return {};
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

QByteArray icoFromSvg(const QByteArray &svg) {
    QList<QByteArray> entries;
    for (int s : sizes()) {
        const QImage img = render(svg, s);
        if (img.isNull()) return {};
        if (s < 256) {
            entries << dib(img);
        } else {
            QByteArray png;
            QBuffer buf(&png);
            buf.open(QIODevice::WriteOnly);
            if (!img.save(&buf, "PNG")) return {};
            entries << png;
        }
    }
    QByteArray out;
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, quint16(entries.size()));
    quint32 offset = 6 + 16 * quint32(entries.size());
    const QList<int> all = sizes();
    for (int i = 0; i < entries.size(); ++i) {
        const int s = all[i];
        out.append(char(s >= 256 ? 0 : s));
        out.append(char(s >= 256 ? 0 : s));
        out.append('\0');  // no palette
        out.append('\0');
        put16(out, 1);
        put16(out, 32);
        put32(out, quint32(entries[i].size()));
        put32(out, offset);
        offset += quint32(entries[i].size());
    }
    for (const QByteArray &e : entries) out += e;
    return out;
}

}  // namespace trayart

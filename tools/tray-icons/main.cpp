// Writes the tray icons from their SVG art: tray-icons ART.svg OUT.ico [PNG_PREFIX]
// With PNG_PREFIX, also PNG_PREFIX-<size>.png for each size (for looking at them).
#include "tray/tray_icon_art.h"

#include <QFile>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: tray-icons ART.svg OUT.ico [PNG_PREFIX]\n");
        return 2;
    }
    QFile in(args[1]);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: cannot read\n", qPrintable(args[1]));
        return 1;
    }
    const QByteArray svg = in.readAll();
    const QByteArray ico = trayart::icoFromSvg(svg);
    QFile out(args[2]);
    if (ico.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(ico) != ico.size()) {
        std::fprintf(stderr, "%s: cannot write an icon from %s\n", qPrintable(args[2]), qPrintable(args[1]));
        return 1;
    }
    if (args.size() > 3)
        for (int s : trayart::sizes()) trayart::render(svg, s).save(QStringLiteral("%1-%2.png").arg(args[3]).arg(s));
    return 0;
}

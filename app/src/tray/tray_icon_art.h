#pragma once
// The tray icons drawn from their SVG art: pixmaps at the sizes desktops ask for, and a
// multi-size .ico (what Windows' tray and the bundled assets use).

#include <QByteArray>
#include <QImage>
#include <QList>

namespace trayart {

// Sizes tray hosts and Windows ask for, smallest first.
QList<int> sizes();
// The art rendered into a transparent square of `size` pixels; a null image when it is no SVG.
QImage render(const QByteArray &svg, int size);
// An .ico holding the art at every size: 32-bit bitmaps with alpha below 256, PNG at 256.
// Empty when the art cannot be rendered.
QByteArray icoFromSvg(const QByteArray &svg);

}  // namespace trayart

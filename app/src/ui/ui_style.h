#pragma once
// The overlay's, the loading dialog's and the modal barrier's colours by role: they draw the same
// dark glass in either theme.

#include <QColor>

namespace uistyle {
inline QColor scrim() { return QColor(0, 0, 0, 138); }           // behind a modal card
inline QColor busyScrim() { return QColor(0, 0, 0, 40); }        // behind a busy message
inline QColor glass() { return QColor(24, 24, 28, 240); }        // toast card
inline QColor glassSolid() { return QColor(24, 24, 28); }        // loading card
inline QColor glassEdge() { return QColor(255, 255, 255, 28); }  // toast card outline
inline QColor spinnerTrack() { return QColor(255, 255, 255, 60); }
// The toast's icon by kind.
inline QColor successAccent() { return QColor(0x4C, 0xAF, 0x50); }
inline QColor errorAccent() { return QColor(0xEF, 0x53, 0x50); }
inline QColor infoAccent() { return QColor(0x21, 0x96, 0xF3); }
}  // namespace uistyle

#pragma once
// The look of the live views (connections, logs, traffic graph, subscription line, controller
// access) by role: every colour and size they draw with comes from here, in the current theme.

#include "model/app_theme.h"
#include "service/controller_feed.h"

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QToolButton;
class QWidget;

namespace views {

struct ViewsStyle {
    QColor page;   // screen background
    QColor panel;  // tables, lists, the graph's field
    QColor text;
    QColor mutedText;  // headers, hints, totals
    QColor gridLine;
    QColor selection;
    QColor uploadLine, downloadLine;
    QColor levelError, levelWarning, levelInfo, levelDebug;
    QColor quotaBar, quotaTrack;
    QColor accent;  // buttons
    QColor onAccent;
    QColor failure;  // what went wrong
    int rowHeight = 26;
    int graphHeight = 110;
    int margin = 12;
    int spacing = 8;
    int radius = 10;
    qreal lineWidth = 2.0;
    QFont body, small, mono, title;

    static ViewsStyle current();
    QColor level(LogLevel l) const;
    // A style sheet for the line edits, buttons, combos and item views of these screens.
    QString controlsSheet() const;
};

// The back button and title of a pushed view, in the current theme.
void styleTopBar(QWidget *page, QToolButton *back, QLabel *title, const QString &titleText);

}  // namespace views

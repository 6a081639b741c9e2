#pragma once
// Small drawing pieces the connection screens share: tinted SVG pictures, cards with a shadow,
// the settings font and the latency colours.

#include "model/app_style.h"

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QLabel;
class QToolButton;

namespace screens {

// The screens' fixed colours by role (the theme's own roles are in model/app_theme.h).
namespace colors = ::colors;

// Ink of the theme at `alpha`: white on dark, black on light (hover discs, hairlines, shadows).
QColor ink(bool dark, int alpha = 255);
// The one-pixel line around cards and frames.
QColor hairline(bool dark);
// The contrast ratio of two opaque colours (1..21), as text legibility is judged.
double contrastRatio(const QColor &a, const QColor &b);
// A colour as a style sheet names it ("#9e9e9e").
QString css(QRgb rgb);

// The resource path of an asset named as the screens name it ("assets/stop.svg").
QString asset(const QString &name);
// An SVG asset drawn `width` wide (height by its aspect), filled with `tint` when it is valid.
QPixmap svgPixmap(const QString &name, int width, const QColor &tint = QColor(), qreal dpr = 1.0);
// The family "nssc" of the settings lists, as installed.
QFont nsscFont(qreal pixelSize, int weight = QFont::Normal);
// Shadow strength of a card of Material elevation `elevation`.
void applyElevation(QWidget *w, int elevation);
// A round icon button of a top bar in the current theme: no box of the style's own, a soft disc
// on hover and press, a ring when focused. Call again when the theme changes.
void styleIconButton(QWidget *button);

// The bar over a pushed screen: a 40 px back button that pops `screen` when it is on top, then a
// title taking the rest of the row. Icons, fonts and colours are the caller's, as its theme wants.
struct BackTitleBar {
    QWidget *bar;
    QToolButton *back;
    QLabel *title;
};
BackTitleBar backTitleBar(QWidget *screen, const QString &barName, const QString &backName, const QString &titleName);

// A rounded block filled with a colour; children lay out inside it.
class Card : public QWidget {
    Q_OBJECT
public:
    explicit Card(QWidget *parent = nullptr, qreal radius = 16);
    void setColor(const QColor &c);
    QColor color() const { return color_; }
    void setRadius(qreal r) {
        radius_ = r;
        update();
    }
    // Highlights on hover and press when the card is clickable.
    void setClickable(bool on);

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;

private:
    QColor color_;
    qreal radius_;
    bool clickable_ = false;
    bool hover_ = false;
    bool pressed_ = false;
};

// Latency shown on a node card.
struct LatencyLook {
    QString text;
    QColor bar;
};
LatencyLook latencyLook(int ms);

}  // namespace screens

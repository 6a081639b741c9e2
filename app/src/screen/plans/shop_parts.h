#pragma once
// Pieces the plans, purchase and orders screens share: the top bar with its back control, the
// card, the text button, and the loading and retry states of a list.

#include <QString>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace shop {

// A top bar with a back control (shown when there is a screen to go back to) and the translated
// title `titleKey`; `screen` is the screen that owns it.
QWidget *topBar(QWidget *screen, const QString &titleKey);
// A rounded card (radius 10) in the card colour of the stored theme flag.
QWidget *card(QWidget *parent);
// A flat text button in the theme's primary colour.
QPushButton *textButton(const QString &text, QWidget *parent, const char *objectName);
// Replaces the screen's body (`body`, in `outer`) with a fresh one named `name`; returns its column.
QVBoxLayout *freshBody(QWidget *screen, QVBoxLayout *outer, QWidget *&body, const char *name);
// A scrolling page body; returns the column to fill.
QVBoxLayout *scrollBody(QWidget *screen, QVBoxLayout *outer, QWidget **inner);
// A centred "Loading" text.
QLabel *loadingLabel(QWidget *parent, const char *objectName);
// Applies the theme's title-medium look.
void styleTitle(QLabel *label);
void styleBody(QLabel *label, bool muted = false);

}  // namespace shop

#include "model/app_style.h"

namespace sheets {
namespace {
const ThemeData &theme() { return ThemeController::instance().current(); }

// A colour as a style sheet takes it: "#rrggbb" when opaque, "#aarrggbb" when not.
QString css(const QColor &c) { return c.alpha() == 255 ? c.name() : c.name(QColor::HexArgb); }
QString css(QRgb rgba) { return css(QColor::fromRgba(rgba)); }

QColor withAlpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}
QColor withAlphaF(QColor c, qreal alpha) {
    c.setAlphaF(alpha);
    return c;
}
}  // namespace

QString text(const TextStyle &style) { return text(style.color); }

QString text(const QColor &color) { return QStringLiteral("color: %1;").arg(css(color)); }

QString clearText(const QColor &color) { return QStringLiteral("color:%1;background:transparent;").arg(css(color)); }

QString sectionTitle() { return QStringLiteral("color: %1; padding: 18px 20px 6px 20px;").arg(css(theme().primary)); }

QString planTitle() { return QStringLiteral("color:%1;padding-left:4px;").arg(css(theme().primaryDisplaySmall.color)); }

QString paletteMid() { return QStringLiteral("color: palette(mid);"); }

QString fieldMessage() {
    return QStringLiteral("color: %1; font-size: 12px; padding-left: 12px;").arg(css(theme().error));
}

QString busyText() { return QStringLiteral("color: white; font-size: 14px;"); }

QString clearScroll() {
    return QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
}

QString clearAccountScroll() { return QStringLiteral("QScrollArea, #accountPage { background: transparent; }"); }

QString clearList() { return QStringLiteral("QListView { background: transparent; border: none; }"); }

QString clearBar(const QString &objectName) {
    return QStringLiteral("#%1 { background: transparent; }").arg(objectName);
}

QString confirmCard(const QString &objectName) {
    const ThemeData &t = theme();
    return QStringLiteral(
               "#%1 { background: %2; border-radius: 14px; }"
               "QLabel { color: %3; }"
               "QPushButton { color: %4; background: transparent; border: none; border-radius: 6px;"
               "  padding: 8px 16px; font-size: 15px; font-weight: 600; }")
        .arg(objectName, css(t.dialogBackground), css(t.onSurface), css(t.primary));
}

QString inputCard(const QString &objectName, const QString &titleName) {
    const ThemeData &t = theme();
    return QStringLiteral(
               "#%1 { background: %2; border-radius: 14px; }"
               "#%3 { color: %4; }"
               "QLineEdit { background: transparent; color: %4; border: none;"
               "  border-bottom: 1px solid %5; padding: 6px 2px; font-size: 16px; }"
               "QLineEdit:focus { border-bottom: 2px solid %6; }"
               "QPushButton { color: %6; background: transparent; border: none; border-radius: 6px;"
               "  padding: 8px 16px; font-size: 15px; font-weight: 600; }"
               "QPushButton:hover { background: %7; }"
               "QPushButton:pressed { background: %8; }")
        .arg(objectName, css(t.dialogBackground), titleName, css(t.onSurface),
             css(withAlpha(t.onSurface, t.dark ? 102 : 77)), css(t.primary), css(withAlpha(t.primary, 26)),
             css(withAlpha(t.primary, 51)));
}

QString messageCard(const QString &objectName, const QString &textSelector) {
    const ThemeData &t = theme();
    return QStringLiteral(
               "#%1 { background: %2; border-radius: 14px; }"
               "%3 { color: %4; }"
               "QPushButton { color: %5; background: transparent; border: none; border-radius: 6px;"
               "  padding: 8px 16px; font-size: 15px; font-weight: 600; }"
               "QPushButton:hover, QPushButton:focus { background: %6; }"
               "QPushButton:pressed { background: %7; }")
        .arg(objectName, css(t.dialogBackground), textSelector, css(t.onSurface), css(t.primary),
             css(withAlpha(t.primary, 26)), css(withAlpha(t.primary, 51)));
}

QString iconButton(int radius) {
    const ThemeData &t = theme();
    // Fusion's own raised box takes the palette's button colour, a dark block on a dark page.
    const QColor base = t.dark ? Qt::white : Qt::black;
    return QStringLiteral(
               "QToolButton { background: transparent; border: none; border-radius: %1px; }"
               "QToolButton:hover { background: %2; }"
               "QToolButton:pressed { background: %3; }"
               "QToolButton:focus { border: 2px solid %4; }")
        .arg(radius)
        .arg(css(withAlphaF(base, 0.08)), css(withAlphaF(base, 0.16)), css(t.primary));
}

QString floatingButton() {
    const ThemeData &t = theme();
    const QColor fill = t.primary;
    return QStringLiteral(
               "QToolButton { background: %1; border: none; border-radius: 28px; }"
               "QToolButton:hover { background: %2; }"
               "QToolButton:pressed { background: %3; }"
               "QToolButton:focus { border: 2px solid %4; }")
        .arg(css(fill), css(fill.lighter(112)), css(fill.darker(115)), css(t.onPrimary));
}

QString nodeTabs() {
    const ThemeData &t = theme();
    return QStringLiteral(
               "QTabBar { background: transparent; }"
               "QTabBar::tab { background: transparent; color: %1; border: none; padding: 10px 0;"
               "  margin: 0 14px; font-size: 15px; font-weight: 600; border-bottom: 3px solid transparent; }"
               "QTabBar::tab:selected { color: %2; border-bottom: 3px solid %4; }"
               "QTabBar::tab:hover { color: %2; }"
               "QTabBar QToolButton { background: %3; border: none; }")
        .arg(css(t.primaryBodyMedium.color), css(t.primaryTitleLarge.color), css(t.scaffoldBackground),
             css(colors::kTabIndicator));
}

QString homeTextButton() {
    const QColor p = theme().primary;
    return QStringLiteral(
               "QPushButton { color: %1; background: transparent; border: none; border-radius: 6px;"
               " padding: 6px 10px; font-weight: 600; }"
               "QPushButton:hover, QPushButton:focus { background: %2; }"
               "QPushButton:pressed { background: %3; }")
        .arg(css(p), css(withAlpha(p, 28)), css(withAlpha(p, 56)));
}

QString shopTextButton() {
    const QColor p = theme().primary;
    return QStringLiteral(
               "QPushButton { color: %1; background: transparent; border: none; border-radius: 6px;"
               " padding: 6px 12px; font-size: 14px; font-weight: 600; }"
               "QPushButton:hover, QPushButton:focus { background: %2; }"
               "QPushButton:disabled { color: %3; }")
        .arg(css(p), css(withAlpha(p, 26)), css(colors::kMuted));
}

QString pageTextButton() {
    const ThemeData &t = theme();
    return QStringLiteral(
               "QPushButton { color: %1; background: transparent; border: none; padding: 8px 12px;"
               " border-radius: 8px; font-size: 15px; }"
               "QPushButton:hover { background: %2; }"
               "QPushButton:focus { border: 1px solid %1; }"
               "QPushButton:disabled { color: %3; }")
        .arg(css(t.secondary), css(withAlphaF(t.secondary, 0.12)), css(t.primaryBodySmall.color));
}

QString alertButton(bool strong) {
    const ThemeData &t = theme();
    // The accent's own tint on light; a white one on dark, where the accent's would not show.
    const QColor tint = t.dark ? QColor(Qt::white) : t.primary;
    return QStringLiteral(
               "QPushButton{color:%1;font-weight:%2;border:none;border-radius:8px;padding:6px 12px;}"
               "QPushButton:hover{background:%3;}QPushButton:focus{background:%3;}"
               "QPushButton:pressed{background:%4;}")
        .arg(css(t.primary), QString::fromLatin1(strong ? "700" : "500"), css(withAlphaF(tint, 0.08)),
             css(withAlphaF(tint, 0.16)));
}

QString accountLink() {
    const ThemeData &t = theme();
    return QStringLiteral(
               "QPushButton { background: transparent; border: none; color: %1; padding: 4px 8px; }"
               "QPushButton:hover { color: %2; }"
               "QPushButton:disabled { color: %3; }"
               "QPushButton:focus { text-decoration: underline; }")
        .arg(css(t.primary), css(t.primary.lighter(120)), t.primaryBodySmall.color.name());
}

QString modeSegment(bool on, bool left) {
    const QColor bg = QColor::fromRgba(on ? colors::kModeOn : colors::kModeOffSegment);
    const QString corners = left ? "border-top-left-radius: 12px; border-bottom-left-radius: 12px;"
                                 : "border-top-right-radius: 12px; border-bottom-right-radius: 12px;";
    return QStringLiteral(
               "QPushButton { color: white; background: %1; border: none; padding: 12px; %2"
               " font-weight: 600; }"
               "QPushButton:hover { background: %3; }"
               "QPushButton:pressed { background: %4; }"
               "QPushButton:focus { border: 2px solid white; }")
        .arg(css(bg), corners, css(bg.lighter(110)), css(bg.darker(115)));
}

QString choiceRow() {
    const QColor base = theme().dark ? Qt::white : Qt::black;
    return QStringLiteral(
               "QRadioButton { padding: 8px 10px; spacing: 12px; border-radius: 8px; }"
               "QRadioButton:hover { background: %1; }")
        .arg(css(withAlphaF(base, 0.07)));
}

QString shopRadio(QRgb fill) {
    return QStringLiteral(
               "QRadioButton { padding: 6px 0; font-size: 15px; }"
               "QRadioButton::indicator { width: 14px; height: 14px; border-radius: 9px; border: 2px solid %2; }"
               "QRadioButton::indicator:checked { border: 2px solid %1; background: qradialgradient(cx:0.5,"
               " cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 %1, stop:0.55 %1, stop:0.6 transparent); }")
        .arg(css(fill), css(colors::kMuted));
}

QString shopConfirm(bool enabled) {
    return QStringLiteral(
               "QPushButton { color: white; font-size: 16px; font-weight: bold; padding: 12px 24px;"
               " border-radius: 10px; border: 1px solid %1; background: %2; }")
        .arg(css(colors::kSelection), css(enabled ? colors::kSelection : colors::kMuted));
}

QString commandButton() {
    return QStringLiteral(
               "QPushButton#bindCommand { color: palette(text); background: transparent; border: 1px solid %1;"
               " border-radius: 8px; padding: 16px; text-align: left; font-weight: normal; }"
               "QPushButton#bindCommand:disabled { color: %1; }")
        .arg(css(colors::kMuted));
}

QString snackBar() {
    return QStringLiteral(
               "QLabel { color: white; background: %1; border-radius: 6px; padding: 12px 18px;"
               " font-size: 14px; }")
        .arg(css(colors::kSnackBar));
}

QString formField() {
    const ThemeData &t = theme();
    const QColor fill = t.dark ? QColor(255, 255, 255, 20) : QColor::fromRgba(colors::kFieldFillLight);
    return QStringLiteral(
               "QLineEdit { background: %1; color: %2; border: 1px solid white;"
               " border-radius: 4px; padding: 0 12px; }"
               "QLineEdit:focus { border: 1px solid %3; }")
        .arg(fill.name(QColor::HexArgb), css(t.onSurface), css(colors::kOff));
}

QString quotaBar(const QColor &track, const QColor &bar) {
    return QStringLiteral(
               "QProgressBar { background: %1; border: none; border-radius: 2px; }"
               "QProgressBar::chunk { background: %2; border-radius: 2px; }")
        .arg(track.name(), bar.name());
}

QString liveControls(const LiveColors &c) {
    return QStringLiteral(
               "QLineEdit, QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: "
               "4px 8px; }"
               "QPushButton { background: %4; color: %5; border: none; border-radius: 6px; padding: 5px 12px; }"
               "QPushButton:disabled { background: %3; color: %6; }"
               "QPushButton:checked { background: %6; }"
               "QTableView, QListView { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
               " gridline-color: %3; selection-background-color: %7; selection-color: %2; }"
               "QHeaderView::section { background: %1; color: %6; border: none; border-bottom: 1px solid %3; padding: "
               "4px; }"
               "QLabel { color: %2; }")
        .arg(c.panel.name(), c.text.name(), c.gridLine.name(), c.accent.name(), c.onAccent.name(), c.mutedText.name(),
             c.selection.name());
}

QString checkBox(const QColor &text) { return QStringLiteral("QCheckBox { color: %1; }").arg(text.name()); }

QString introStart(const QColor &fill, const QColor &label, const QColor &ring) {
    return QStringLiteral(
               "QPushButton{background:%1;color:%2;border:none;border-radius:29px;padding:0 56px;}"
               "QPushButton:focus{border:2px solid %3;}")
        .arg(fill.name(), label.name(), ring.name());
}

QString introIconButton(const QColor &ink) {
    return QStringLiteral(
               "QPushButton{background:transparent;border:none;border-radius:24px;}"
               "QPushButton:hover{background:%1;}")
        .arg(css(withAlpha(ink, 24)));
}

QString introTextButton(const QColor &ink) {
    return QStringLiteral("QPushButton{background:transparent;border:none;color:%1;padding:4px;}").arg(ink.name());
}

QString introPaintedButton() {
    return QStringLiteral("QPushButton{background:transparent;border:none;color:transparent;}");
}

QString adLabel() {
    return QStringLiteral("color: %1; background: %2; border-radius: 4px; padding: 2px 6px;")
        .arg(css(colors::ads::kOnAd), css(colors::ads::kLabel));
}

QString adClose() {
    return QStringLiteral(
               "QPushButton { color: %1; background: %2; border: none;"
               " border-radius: 14px; padding: 6px 14px; } QPushButton:hover { background: %3; }")
        .arg(css(colors::ads::kOnAd), css(colors::ads::kClose), css(colors::ads::kCloseHover));
}

QString adAction(bool main) {
    using namespace colors::ads;
    return QStringLiteral(
               "QPushButton { color: %1; background: %2; border: none; border-radius: 22px;"
               " padding: 12px 28px; font-size: 16px; font-weight: 600; }")
        .arg(css(main ? kActionText : kOnAd), css(main ? kAction : kSecondaryAction));
}

}  // namespace sheets

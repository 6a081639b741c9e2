#include "model/app_theme.h"

#include "foundation/preferences.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>

namespace {
TextStyle textStyle(QColor color, qreal size, int weight, qreal height = 0, qreal wordSpacing = 0) {
    TextStyle t;
    t.color = color;
    t.size = size;
    t.weight = weight;
    t.height = height;
    t.wordSpacing = wordSpacing;
    return t;
}
constexpr QRgb kMaterialBlue = 0xFF2196F3;
constexpr QRgb kMaterialGreen = 0xFF4CAF50;
constexpr QRgb kGrey900 = 0xFF212121;
constexpr QRgb kGrey700 = 0xFF616161;
constexpr QRgb kGrey = 0xFF9E9E9E;

QColor withOpacity(QColor c, qreal opacity) {
    c.setAlphaF(opacity);
    return c;
}

// Installed families that draw both Latin and Chinese, best first; Windows names last.
const QStringList &cjkFallbacks() {
    static const QStringList list{"Noto Sans CJK SC",   "Noto Sans SC",    "Source Han Sans SC", "WenQuanYi Micro Hei",
                                  "Microsoft YaHei UI", "Microsoft YaHei", "DejaVu Sans"};
    return list;
}

ThemeData base(bool dark) {
    ThemeData t;
    t.dark = dark;
    t.fontFamily = "jannah";
    const QColor ink = dark ? Qt::white : Qt::black;
    t.primary = QColor::fromRgba(kMaterialBlue);
    t.onPrimary = dark ? Qt::black : Qt::white;
    t.secondary = QColor::fromRgba(0xFF03DAC6);
    t.onSecondary = Qt::black;
    t.error = QColor::fromRgba(dark ? 0xFFCF6679 : 0xFFB00020);
    t.onError = dark ? Qt::black : Qt::white;
    t.background = t.surface = dark ? QColor::fromRgba(0xFF121212) : QColor(Qt::white);
    t.onBackground = t.onSurface = ink;
    t.primaryColor = QColor::fromRgba(kMaterialGreen);
    t.scaffoldBackground = dark ? QColor::fromRgba(kGrey900) : QColor(Qt::white);
    t.cardColor = QColor::fromRgba(dark ? 0xFF181227 : 0xFFF5F5F6);
    t.dialogBackground = dark ? QColor::fromRgba(0xFF2C2C2C) : QColor(Qt::white);
    t.icon = withOpacity(QColor::fromRgba(kMaterialBlue), 0.8);

    t.appBarBackground = dark ? QColor::fromRgba(kGrey900) : QColor(Qt::white);
    t.appBarIcon = ink;
    t.appBarTitle = textStyle(ink, 20, 700);
    t.appBarElevation = 0;

    t.bottomNavBackground = dark ? withOpacity(Qt::black, 0.12) : QColor(Qt::white);
    t.bottomNavSelected = QColor::fromRgba(kMaterialBlue);
    t.bottomNavUnselected = QColor::fromRgba(kGrey);
    t.bottomNavElevation = 20;

    // Dark: the same warm paper turned to night, and the navy ink turned to that paper colour, so the
    // onboarding keeps its look without glaring from a dark desktop.
    const QColor paper = QColor::fromRgba(0xFFF7EBE1), navy = QColor::fromRgba(0xFF132137);
    if (dark) {
        t.onboarding = {
            QColor::fromRgba(0xFF1C1815), paper, navy, QColor::fromRgba(0xFF453E39), QColor::fromRgba(0xFFA89F97),
            QColor::fromRgba(0xFFF2ECE6)};
    } else {
        t.onboarding = {paper, navy, Qt::white, QColor::fromRgba(0xFFE3E4E4), QColor::fromRgba(0xFF757575), navy};
    }

    t.titleMedium = textStyle(ink, 14, 600, 1.3);
    t.bodyLarge = textStyle(ink, 18, 600);
    t.primaryDisplaySmall = textStyle(ink, 27, 700);
    t.primaryTitleLarge = textStyle(ink, 22, 400);
    t.primaryTitleMedium = textStyle(ink, 16, 500);
    t.primaryBodyLarge = textStyle(ink, 15, 400);
    t.primaryBodyMedium = textStyle(withOpacity(ink, dark ? 0.70 : 0.54), 15, 400);
    t.primaryBodySmall = textStyle(dark ? withOpacity(Qt::white, 0.54) : QColor::fromRgba(kGrey700), 12, 400, 0, -1);
    return t;
}
}  // namespace

QFont TextStyle::font(const QString &themeFamily) const {
    QFont f(family.isEmpty() ? themeFamily : family);
    f.setPixelSize(qRound(size));
    f.setWeight(static_cast<QFont::Weight>(weight));
    if (wordSpacing != 0) f.setWordSpacing(wordSpacing);
    return f;
}

QPalette ThemeData::palette() const {
    QPalette p;
    const QColor ink = onBackground;
    const QColor muted = withOpacity(ink, dark ? 0.5 : 0.38);
    p.setColor(QPalette::Window, scaffoldBackground);
    p.setColor(QPalette::WindowText, ink);
    p.setColor(QPalette::Base, surface);
    p.setColor(QPalette::AlternateBase, cardColor);
    p.setColor(QPalette::Text, ink);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Button, dark ? QColor::fromRgba(0xFF2C2C2C) : QColor::fromRgba(0xFFF0F0F0));
    p.setColor(QPalette::ButtonText, ink);
    p.setColor(QPalette::BrightText, onError);
    p.setColor(QPalette::Highlight, primary);
    p.setColor(QPalette::HighlightedText, onPrimary);
    p.setColor(QPalette::Link, primary);
    p.setColor(QPalette::ToolTipBase, surface);
    p.setColor(QPalette::ToolTipText, ink);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, muted);
    }
    // Disabled text is etched with the light role: white in the dark menus, it looked bold and
    // brighter than the enabled entries. The etch takes the window colour, so only `muted` shows.
    p.setColor(QPalette::Disabled, QPalette::Light, scaffoldBackground);
    return p;
}

QString ThemeData::styleSheet() const {
    return QStringLiteral("QToolTip { color: %1; background: %2; border: 1px solid %3; }")
        .arg(onSurface.name(), surface.name(), withOpacity(onSurface, 0.2).name(QColor::HexArgb));
}

ThemeData AppTheme::theme() { return base(false); }
ThemeData AppTheme::darkTheme() { return base(true); }

void AppTheme::registerFonts() {
    QFont::insertSubstitutions("jannah", cjkFallbacks());
    QFont::insertSubstitutions("nssc", cjkFallbacks());
}

QString AppTheme::resolvedFamily(const QString &family) { return QFontInfo(QFont(family)).family(); }

ThemeController &ThemeController::instance() {
    static ThemeController *c = new ThemeController;
    return *c;
}

ThemeController::ThemeController() : current_(AppTheme::theme()) {}

void ThemeController::setDark(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    current_ = dark ? AppTheme::darkTheme() : AppTheme::theme();
    apply();
    emit themeChanged();
}

void ThemeController::apply() {
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app) return;
    QApplication::setPalette(current_.palette());
    QFont f(current_.fontFamily);
    f.setPixelSize(14);
    QApplication::setFont(f);
    app->setStyleSheet(current_.styleSheet());
}

QColor cardColorFromPreferences() {
    return QColor::fromRgba(Preferences::instance().getBool("is_dark") ? 0xFF181227 : 0xFFF5F5F6);
}

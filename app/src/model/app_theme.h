#pragma once
// The light and dark themes: colours and text styles screens draw with, by name.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QString>

struct TextStyle {
    QColor color;
    qreal size = 14;        // logical pixels
    int weight = 400;       // CSS-like 100..900
    qreal height = 0;       // line height as a multiple of the size; 0 = the font's own
    qreal wordSpacing = 0;  // logical pixels
    QString family;         // empty = the theme's family

    QFont font(const QString &themeFamily) const;
};

struct ThemeData {
    bool dark = false;
    QString fontFamily;

    // Colour scheme.
    QColor primary, onPrimary, secondary, onSecondary, error, onError, background, onBackground, surface, onSurface;
    QColor primaryColor;        // the accent of buttons and switches
    QColor scaffoldBackground;  // page background
    QColor cardColor;           // blocks drawn on a page
    QColor dialogBackground;    // modal cards, a step lighter than the page in dark mode
    QColor icon;

    // Top bar.
    QColor appBarBackground, appBarIcon;
    TextStyle appBarTitle;
    int appBarElevation = 0;

    // Bottom navigation bar.
    QColor bottomNavBackground, bottomNavSelected, bottomNavUnselected;
    int bottomNavElevation = 20;

    // The onboarding's paper and ink: its page, the filled button and the label on it, the page dots
    // not reached, the secondary texts, the pictures' captions.
    struct Onboarding {
        QColor background, ink, onInk, dotOff, grey, text;
    } onboarding;

    // Text styles.
    TextStyle titleMedium, bodyLarge;
    // Primary text styles.
    TextStyle primaryDisplaySmall, primaryTitleLarge, primaryTitleMedium, primaryBodyLarge, primaryBodyMedium,
        primaryBodySmall;

    QPalette palette() const;
    // Application-wide style sheet for the few controls a palette cannot reach.
    QString styleSheet() const;
};

class AppTheme {
public:
    static ThemeData theme();
    static ThemeData darkTheme();

    // Maps the families "jannah" and "nssc" onto installed fonts that cover Latin and Chinese.
    static void registerFonts();
    // The installed family "jannah" resolves to (after registerFonts).
    static QString resolvedFamily(const QString &family);
};

// The theme the running application uses, switched at run time without rebuilding anything.
class ThemeController : public QObject {
    Q_OBJECT
public:
    static ThemeController &instance();
    bool isDark() const { return dark_; }
    const ThemeData &current() const { return current_; }
    // Applies palette, font and style sheet to the application; emits themeChanged when it differs.
    void setDark(bool dark);
    // Re-applies the current theme (after the application object exists).
    void apply();

signals:
    void themeChanged();

private:
    ThemeController();
    bool dark_ = false;
    ThemeData current_;
};

// Card fill of screens: 0xFF181227 when "is_dark" is stored true, else 0xFFF5F5F6.
QColor cardColorFromPreferences();

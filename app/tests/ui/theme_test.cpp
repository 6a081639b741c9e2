#include "qt_printers.h"
#include "foundation/observable.h"
#include "foundation/preferences.h"
#include "model/app_theme.h"
#include "screen/widgets/form_controls.h"
#include "screen/widgets/screen_style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMenu>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

TEST(AppTheme, LightAndDarkColours) {
    const ThemeData light = AppTheme::theme();
    const ThemeData dark = AppTheme::darkTheme();
    struct Case {
        const char *what;
        QColor lightValue, darkValue;
        QRgb lightExpected, darkExpected;
    };
    const Case cases[] = {
        {"primary", light.primary, dark.primary, 0xFF2196F3, 0xFF2196F3},
        {"onPrimary", light.onPrimary, dark.onPrimary, 0xFFFFFFFF, 0xFF000000},
        {"error", light.error, dark.error, 0xFFB00020, 0xFFCF6679},
        {"surface", light.surface, dark.surface, 0xFFFFFFFF, 0xFF121212},
        {"page", light.scaffoldBackground, dark.scaffoldBackground, 0xFFFFFFFF, 0xFF212121},
        {"primaryColor", light.primaryColor, dark.primaryColor, 0xFF4CAF50, 0xFF4CAF50},
        {"icon", light.icon, dark.icon, qRgba(0x21, 0x96, 0xF3, 204), qRgba(0x21, 0x96, 0xF3, 204)},
        {"bodySmall", light.primaryBodySmall.color, dark.primaryBodySmall.color, 0xFF616161, qRgba(255, 255, 255, 138)},
        {"bottomNav", light.bottomNavBackground, dark.bottomNavBackground, 0xFFFFFFFF, qRgba(0, 0, 0, 31)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.lightValue.rgba(), c.lightExpected) << c.what;
        EXPECT_EQ(c.darkValue.rgba(), c.darkExpected) << c.what;
    }
    EXPECT_EQ(light.primaryDisplaySmall.size, 27);
    EXPECT_EQ(light.primaryDisplaySmall.weight, 700);
    EXPECT_EQ(light.titleMedium.height, 1.3);
    EXPECT_EQ(dark.primaryBodySmall.wordSpacing, -1);
    EXPECT_EQ(light.fontFamily, "jannah");
}

TEST(AppTheme, FontFamiliesResolveToAChineseCapableFont) {
    if (!QFontDatabase::families().contains("Noto Sans CJK SC")) GTEST_SKIP() << "fonts-noto-cjk not installed";
    AppTheme::registerFonts();
    EXPECT_EQ(AppTheme::resolvedFamily("jannah"), "Noto Sans CJK SC");
    EXPECT_EQ(AppTheme::resolvedFamily("nssc"), "Noto Sans CJK SC");
    const QFontMetrics fm(AppTheme::theme().primaryTitleLarge.font("jannah"));
    EXPECT_TRUE(fm.inFont(QChar(0x8BBE)));  // 设
}

TEST(ThemeController, SwitchesAtRunTime) {
    auto &c = ThemeController::instance();
    c.setDark(false);
    QSignalSpy spy(&c, &ThemeController::themeChanged);
    c.setDark(true);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), 0xFF212121u);
    c.setDark(true);
    EXPECT_EQ(spy.count(), 1);
    c.setDark(false);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), 0xFFFFFFFFu);
}

TEST(Contrast, TextOnTheColouredControlsReachesFourAndAHalf) {
    using namespace screens::colors;
    const QColor white(Qt::white);
    const struct {
        const char *what;
        QColor text, background;
    } pairs[] = {
        {"mode segment off", white, QColor::fromRgba(kModeOffSegment)},
        {"mode segment on", white, QColor::fromRgba(kModeOn)},
        {"green submit label", QColor::fromRgba(kOnAgree), QColor::fromRgba(kAgree)},
    };
    for (const auto &p : pairs) EXPECT_GE(screens::contrastRatio(p.text, p.background), 4.5) << p.what;
    // The known figures of the formula.
    EXPECT_NEAR(screens::contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
    EXPECT_NEAR(screens::contrastRatio(white, QColor(0xBD, 0xBD, 0xBD)), 1.9, 0.05);
}

// The brightest pixel of `rect` in `image`, by luminance.
double brightest(const QImage &image, const QRect &rect) {
    double best = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) best = std::max(best, double(qGray(image.pixel(x, y))));
    return best;
}

TEST(Contrast, TheGreenSubmitButtonDrawsADarkLabelInTheDarkTheme) {
    ThemeController::instance().setDark(true);
    MyButtonAgree button(QStringLiteral("WWWW"), {});
    button.resize(240, 56);
    const QImage image = button.grab().toImage();
    // No pixel of the label is lighter than the green itself: the label is dark.
    const double green = qGray(screens::colors::kAgree);
    EXPECT_LE(brightest(image, image.rect().adjusted(12, 12, -12, -12)), green + 1);
    ThemeController::instance().setDark(false);
}

TEST(Contrast, DisabledMenuEntriesInTheDarkThemeAreDimmerThanEnabledOnes) {
    ThemeController::instance().setDark(true);
    QMenu menu;
    menu.setPalette(QApplication::palette());
    QAction *on = menu.addAction(QStringLiteral("WWWWWWWW"));
    QAction *off = menu.addAction(QStringLiteral("WWWWWWWW"));
    off->setEnabled(false);
    menu.adjustSize();
    const QImage image = menu.grab().toImage();
    const double enabled = brightest(image, menu.actionGeometry(on));
    const double disabled = brightest(image, menu.actionGeometry(off));
    EXPECT_LT(disabled, enabled - 40) << "disabled " << disabled << " enabled " << enabled;
    ThemeController::instance().setDark(false);
}

TEST(Theme, CardColourFollowsStoredPreference) {
    Preferences::instance().setBool("is_dark", true);
    EXPECT_EQ(cardColorFromPreferences().rgba(), 0xFF181227u);
    Preferences::instance().setBool("is_dark", false);
    EXPECT_EQ(cardColorFromPreferences().rgba(), 0xFFF5F5F6u);
    Preferences::instance().remove("is_dark");
}

TEST(Observable, NotifiesOnReplacementOnly) {
    Observable<QString> value{"a"};
    QObject context;
    QStringList seen;
    value.observe(&context, [&](const QString &v) { seen << v; });
    value.set("a");
    value.set("b");
    value = QString("c");
    value.refresh();
    EXPECT_EQ(seen, (QStringList{"b", "c", "c"}));
    EXPECT_EQ(value(), "c");
}

}  // namespace

#include "main/my_app.h"

#include "foundation/preferences.h"
#include "main/empty_main_view.h"
#include "model/app_theme.h"
#include "translation/clash_translation.h"
#include "ui/main_window.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QTimer>

MyAppNoFirebase::MyAppNoFirebase(MainWindow *window, QObject *parent) : QObject(parent), window_(window) {
    initState();
    build();
}

std::function<void()> &MyAppNoFirebase::initDeepLinks() {
    static std::function<void()> hook;
    return hook;
}

QLocale MyAppNoFirebase::localeFromLan(const QString &lan) {
    if (lan.isEmpty()) return QLocale::system();
    const QString language = lan.section('_', 0, 0);
    const QString country = lan.section('_', 1, 1);
    return QLocale(country.isEmpty() ? language : language + '_' + country);
}

void MyAppNoFirebase::changeLocale(const QLocale &locale) { Localization::instance().setLocale(locale); }

void MyAppNoFirebase::changeThemeMode(bool dark) { ThemeController::instance().setDark(dark); }

void MyAppNoFirebase::initState() {
    // Links are handled on a later turn of the event loop: by then build() has set the stored
    // language and attached the overlay, and the host has shown the window. Handled here, a
    // start-up link's toast would have nowhere to show and its dialog the system's language.
    if (auto &hook = initDeepLinks()) QTimer::singleShot(0, this, hook);
}

void MyAppNoFirebase::build() {
    const Preferences &prefs = Preferences::instance();
    AppTheme::registerFonts();
    Localization::instance().setLocale(localeFromLan(prefs.getString("lan")));
    Localization::instance().install();
    ThemeController::instance().setDark(prefs.getBool("is_dark"));
    ThemeController::instance().apply();
    window_->setWindowTitle(QString());
    Overlay::instance().attach(window_);

    Navigator &nav = Navigator::instance();
    if (!nav.hasScreen("MyHomePage")) nav.registerScreen("MyHomePage", [] { return new EmptyMainView; });
    nav.replaceAllNamed("MyHomePage");
}

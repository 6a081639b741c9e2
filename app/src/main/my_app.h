#pragma once
// The root of the user interface: picks the language and theme from the stored preferences,
// installs the translations and the overlay, and shows the main window's first page.

#include <QLocale>
#include <QObject>
#include <QString>

#include <functional>

class MainWindow;

class MyAppNoFirebase : public QObject {
    Q_OBJECT
public:
    explicit MyAppNoFirebase(MainWindow *window, QObject *parent = nullptr);

    // Locale from a stored "lan" value ("zh_CN"); an empty value means the system's locale.
    static QLocale localeFromLan(const QString &lan);

    // Run-time switches (the settings screen): take effect at once, nothing is rebuilt.
    static void changeLocale(const QLocale &locale);
    static void changeThemeMode(bool dark);

    // Deep-link handling starts here once the root exists; set by the deep-link module.
    static std::function<void()> &initDeepLinks();

private:
    void initState();
    void build();
    MainWindow *window_;
};

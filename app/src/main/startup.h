#pragma once
// Start-up: from nothing to a built root application, in a fixed order. Steps with no meaning
// for a desktop Qt program (status-bar style, screen orientation, mobile UI binding) have no code.

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

class MainWindow;
class MyAppNoFirebase;
class UrlSchemeRegistrar;

namespace startup {

// The two schemes, in registration order.
inline const QStringList kUrlSchemes{"pellowmere", "clash"};

// Registers every scheme of kUrlSchemes for the running executable; false when one failed.
bool _registerWindowsProtocol(UrlSchemeRegistrar *registrar = nullptr);

// Connects what the logic announces to the screen (toasts, routes, dialogs), the tray icon and
// the house ads; start-up does it before the services, tests that skip start-up call it.
void installPresentation();

// Creates, initialises and registers the services, each after the previous one's init.
QCoro::Task<> initAppService();

// Frameless, 700 x 800 and no smaller, centred on the primary screen, no taskbar button.
void initWindow(MainWindow *window);

// Registers the screens services and screens push by name (the main window excepted).
void registerRoutes();

struct Result {
    MainWindow *window = nullptr;
    MyAppNoFirebase *root = nullptr;  // null when start-up failed
};

// Runs every step; the window is created but not shown.
QCoro::Task<Result> main(QString preferencesPath = {});

}  // namespace startup

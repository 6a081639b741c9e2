#pragma once
// Opens links in external applications (the browser, or a scheme's registered handler).

#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class Launcher {
public:
    virtual ~Launcher() = default;
    virtual bool canLaunch(const QUrl &url) const = 0;
    // Hands the link over; true once the platform accepted it.
    virtual bool launch(const QUrl &url) = 0;

    // The one in use; the platform's own unless a test replaced it.
    static Launcher &current();
    // Replaces the launcher in use (nullptr restores the platform's own).
    static void setCurrent(std::unique_ptr<Launcher> launcher);

    // The platform launchers hand links to the desktop through this (the GUI installs it).
    static void setDesktopOpener(std::function<bool(const QUrl &)> opener);
    static std::function<bool(const QUrl &)> desktopOpener();
    static bool openWithDesktop(const QUrl &url);
};

// Linux: a scheme can be launched when a desktop entry is associated with
// x-scheme-handler/<scheme> (mimeapps.list files, then the mimeinfo.cache of the data folders);
// http and https also when $BROWSER is set. Launching goes through the desktop opener.
class XdgLauncher : public Launcher {
public:
    bool canLaunch(const QUrl &url) const override;
    bool launch(const QUrl &url) override;
    // The desktop entry handling x-scheme-handler/<scheme>, or empty.
    static QString handlerFor(const QString &scheme);
};

#ifdef Q_OS_WIN
// Windows: the scheme has a key with "URL Protocol" under HKEY_CLASSES_ROOT.
class WindowsLauncher : public Launcher {
public:
    bool canLaunch(const QUrl &url) const override;
    bool launch(const QUrl &url) override;
};
#endif

#include "platform/launcher.h"

#include "platform/desktop_entry.h"

#include <QFileInfo>
#include <QSettings>

namespace {
std::unique_ptr<Launcher> makePlatformLauncher() {
#ifdef Q_OS_WIN
    return std::make_unique<WindowsLauncher>();
#else
    return std::make_unique<XdgLauncher>();
#endif
}
std::unique_ptr<Launcher> &slot() {
    static std::unique_ptr<Launcher> launcher = makePlatformLauncher();
    return launcher;
}

// True when a desktop entry of that name exists in one of the applications folders.
bool entryExists(const QString &name) {
    QStringList dirs{desktop_paths::dataHome()};
    dirs << desktop_paths::dataDirs();
    for (const QString &d : dirs) {
        if (QFileInfo::exists(d + "/applications/" + name)) return true;
    }
    return false;
}
}  // namespace

Launcher &Launcher::current() { return *slot(); }

void Launcher::setCurrent(std::unique_ptr<Launcher> launcher) {
    slot() = launcher ? std::move(launcher) : makePlatformLauncher();
}

QString XdgLauncher::handlerFor(const QString &scheme) {
    if (scheme.isEmpty()) return {};
    const QString mime = "x-scheme-handler/" + scheme.toLower();
    // freedesktop's lookup order: user config, system config, user data, system data.
    QStringList lists{desktop_paths::configHome() + "/mimeapps.list"};
    for (const QString &d : desktop_paths::configDirs()) lists << d + "/mimeapps.list";
    lists << desktop_paths::dataHome() + "/applications/mimeapps.list";
    for (const QString &d : desktop_paths::dataDirs()) lists << d + "/applications/mimeapps.list";
    for (const QString &path : lists) {
        DesktopKeyFile file;
        if (!file.load(path)) continue;
        for (const char *group : {"Default Applications", "Added Associations"}) {
            for (const QString &entry : file.list(group, mime)) {
                if (entryExists(entry)) return entry;
            }
        }
    }
    QStringList caches{desktop_paths::dataHome()};
    caches << desktop_paths::dataDirs();
    for (const QString &d : caches) {
        DesktopKeyFile cache;
        if (!cache.load(d + "/applications/mimeinfo.cache")) continue;
        for (const QString &entry : cache.list("MIME Cache", mime)) {
            if (entryExists(entry)) return entry;
        }
    }
    return {};
}

bool XdgLauncher::canLaunch(const QUrl &url) const {
    if (!url.isValid() || url.scheme().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if ((scheme == "http" || scheme == "https") && !qEnvironmentVariable("BROWSER").isEmpty()) return true;
    return !handlerFor(scheme).isEmpty();
}

bool XdgLauncher::launch(const QUrl &url) { return Launcher::openWithDesktop(url); }

#ifdef Q_OS_WIN
bool WindowsLauncher::canLaunch(const QUrl &url) const {
    if (!url.isValid() || url.scheme().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https") return true;
    QSettings key("HKEY_CLASSES_ROOT\\" + scheme, QSettings::NativeFormat);
    return key.contains("URL Protocol");
}

bool WindowsLauncher::launch(const QUrl &url) { return Launcher::openWithDesktop(url); }
#endif

namespace {
std::function<bool(const QUrl &)> &opener() {
    static std::function<bool(const QUrl &)> slot;
    return slot;
}
}  // namespace

void Launcher::setDesktopOpener(std::function<bool(const QUrl &)> open) { opener() = std::move(open); }

std::function<bool(const QUrl &)> Launcher::desktopOpener() { return opener(); }

bool Launcher::openWithDesktop(const QUrl &url) {
    if (!opener()) {
        qCritical("no desktop opener installed: cannot open %s", qPrintable(url.toString()));
        return false;
    }
    return opener()(url);
}

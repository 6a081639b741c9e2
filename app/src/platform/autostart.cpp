#include "platform/autostart.h"

#include "platform/desktop_entry.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

std::unique_ptr<LaunchAtStartup> LaunchAtStartup::create() {
#ifdef Q_OS_WIN
    return std::make_unique<WindowsLaunchAtStartup>();
#else
    return std::make_unique<XdgLaunchAtStartup>();
#endif
}

QString XdgLaunchAtStartup::entryPath() const {
    return desktop_paths::configHome() + "/autostart/" + appName_ + ".desktop";
}

bool XdgLaunchAtStartup::isEnabled() const {
    // An app name with a path separator would look outside the autostart folder.
    if (appName_.isEmpty() || appName_.contains('/') || appName_.startsWith('.')) return false;
    DesktopKeyFile entry;
    if (!entry.load(entryPath())) return false;
    const QString group = "Desktop Entry";
    if (!entry.hasGroup(group)) return false;
    if (entry.value(group, "Hidden").compare("true", Qt::CaseInsensitive) == 0) return false;
    if (entry.value(group, "X-GNOME-Autostart-enabled").compare("false", Qt::CaseInsensitive) == 0) return false;
    return !entry.value(group, "Exec").trimmed().isEmpty();
}

#ifdef Q_OS_WIN
bool WindowsLaunchAtStartup::isEnabled() const {
    QSettings run("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", QSettings::NativeFormat);
    const QString command = run.value(appName_).toString();
    return !command.isEmpty() && command.contains(QDir::toNativeSeparators(appPath_), Qt::CaseInsensitive);
}
#endif

#pragma once
// Launch at login, queried only: nothing in the program turns it on or off.

#include <QString>

#include <memory>

class LaunchAtStartup {
public:
    virtual ~LaunchAtStartup() = default;
    // Names the entry this program would use; call before isEnabled.
    void setup(const QString &appName, const QString &appPath) {
        appName_ = appName;
        appPath_ = appPath;
    }
    virtual bool isEnabled() const = 0;

    static std::unique_ptr<LaunchAtStartup> create();

protected:
    QString appName_;
    QString appPath_;
};

// Linux: an XDG autostart entry $XDG_CONFIG_HOME/autostart/<appName>.desktop that is neither
// hidden nor switched off.
class XdgLaunchAtStartup : public LaunchAtStartup {
public:
    bool isEnabled() const override;
    QString entryPath() const;
};

#ifdef Q_OS_WIN
// Windows: a value named <appName> under HKCU\Software\Microsoft\Windows\CurrentVersion\Run that
// starts this executable.
class WindowsLaunchAtStartup : public LaunchAtStartup {
public:
    bool isEnabled() const override;
};
#endif

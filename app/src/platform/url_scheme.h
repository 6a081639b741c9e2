#pragma once
// Per-user registration of the URL schemes that hand links to the program on its command line.

#include <QString>
#include <QStringList>

#include <memory>

class UrlSchemeRegistrar {
public:
    virtual ~UrlSchemeRegistrar() = default;
    // Makes this program the current user's handler of `scheme` links; false on failure.
    virtual bool registerScheme(const QString &scheme, const QString &executable) = 0;

    // The backend of the running platform.
    static std::unique_ptr<UrlSchemeRegistrar> create();
};

// Linux: one per-user desktop entry listing x-scheme-handler/<scheme> for every registered scheme,
// made the default handler in $XDG_CONFIG_HOME/mimeapps.list.
class XdgUrlSchemeRegistrar : public UrlSchemeRegistrar {
public:
    static constexpr const char *kDesktopFileName = "pellowmere-url-handler.desktop";
    bool registerScheme(const QString &scheme, const QString &executable) override;
    static QString desktopFilePath();
    static QString mimeAppsPath();
};

#ifdef Q_OS_WIN
// Windows: HKEY_CURRENT_USER\Software\Classes\<scheme> with "URL Protocol" and an open command.
class WindowsUrlSchemeRegistrar : public UrlSchemeRegistrar {
public:
    bool registerScheme(const QString &scheme, const QString &executable) override;
};
#endif

// A scheme name as RFC 3986 allows it (letter, then letters, digits, "+", "-", ".").
bool isValidSchemeName(const QString &scheme);

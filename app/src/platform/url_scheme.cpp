#include "platform/url_scheme.h"

#include "platform/desktop_entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSettings>

bool isValidSchemeName(const QString &scheme) {
    static const QRegularExpression re(QRegularExpression::anchoredPattern("[A-Za-z][A-Za-z0-9+.\\-]*"));
    return re.match(scheme).hasMatch();
}

namespace {
bool hasControlCharacters(const QString &s) {
    for (const QChar c : s) {
        if (c.category() == QChar::Other_Control) return true;
    }
    return false;
}
}  // namespace

std::unique_ptr<UrlSchemeRegistrar> UrlSchemeRegistrar::create() {
#ifdef Q_OS_WIN
    return std::make_unique<WindowsUrlSchemeRegistrar>();
#else
    return std::make_unique<XdgUrlSchemeRegistrar>();
#endif
}

QString XdgUrlSchemeRegistrar::desktopFilePath() {
    return desktop_paths::dataHome() + "/applications/" + kDesktopFileName;
}

QString XdgUrlSchemeRegistrar::mimeAppsPath() { return desktop_paths::configHome() + "/mimeapps.list"; }

bool XdgUrlSchemeRegistrar::registerScheme(const QString &scheme, const QString &executable) {
    if (!isValidSchemeName(scheme) || executable.isEmpty() || hasControlCharacters(executable)) return false;
    const QString mime = "x-scheme-handler/" + scheme.toLower();
    const QString group = "Desktop Entry";

    DesktopKeyFile entry;
    entry.load(desktopFilePath());  // a missing file starts empty
    entry.setValue(group, "Type", "Application");
    entry.setValue(group, "Name",
                   QCoreApplication::applicationName().isEmpty() ? QStringLiteral("Pellowmere")
                                                                 : QCoreApplication::applicationName());
    entry.setValue(group, "Exec", desktop_paths::quoteExecArgument(executable) + " %u");
    entry.setValue(group, "Terminal", "false");
    // A link handler, not a menu item: the program has its own launcher.
    entry.setValue(group, "NoDisplay", "true");
    QStringList mimes = entry.list(group, "MimeType");
    if (!mimes.contains(mime)) mimes << mime;
    entry.setList(group, "MimeType", mimes);
    if (!entry.save(desktopFilePath())) return false;

    DesktopKeyFile apps;
    apps.load(mimeAppsPath());
    apps.setList("Default Applications", mime, {kDesktopFileName});
    QStringList added = apps.list("Added Associations", mime);
    if (!added.contains(kDesktopFileName)) added.prepend(kDesktopFileName);
    apps.setList("Added Associations", mime, added);
    return apps.save(mimeAppsPath());
}

#ifdef Q_OS_WIN
bool WindowsUrlSchemeRegistrar::registerScheme(const QString &scheme, const QString &executable) {
    if (!isValidSchemeName(scheme) || executable.isEmpty() || hasControlCharacters(executable)) return false;
    QSettings key("HKEY_CURRENT_USER\\Software\\Classes\\" + scheme, QSettings::NativeFormat);
    key.setValue(".", "URL:" + scheme);
    key.setValue("URL Protocol", "");
    key.setValue("shell/open/command/.", '"' + QDir::toNativeSeparators(executable) + "\" \"%1\"");
    key.sync();
    return key.status() == QSettings::NoError;
}
#endif

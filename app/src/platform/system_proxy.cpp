#include "platform/system_proxy.h"

#include "foundation/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#ifdef Q_OS_LINUX
#include <QDBusConnection>
#include <QDBusMessage>
#endif

#if defined(Q_OS_WIN)
#include <windows.h>
#include <wininet.h>
#include <map>
#endif

namespace {
std::function<std::unique_ptr<SystemProxy>()> &testFactory() {
    static std::function<std::unique_ptr<SystemProxy>()> f;
    return f;
}

// Each gsettings run is bounded so a hung D-Bus cannot freeze the client.
bool gsettings(const QStringList &args, QString *out = nullptr) {
    QProcess p;
    p.start(QStringLiteral("gsettings"), args);
    if (!p.waitForStarted(3000) || !p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(1000);
        debugLog("gsettings " + args.join(' ') + " did not finish");
        return false;
    }
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        debugLog("gsettings " + args.join(' ') + " failed: " + QString::fromUtf8(p.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}
}  // namespace

void SystemProxy::setFactoryForTesting(std::function<std::unique_ptr<SystemProxy>()> factory) {
    testFactory() = std::move(factory);
}

std::unique_ptr<SystemProxy> SystemProxy::forCurrentDesktop() {
    if (testFactory()) return testFactory()();
#if defined(Q_OS_WIN)
    return std::make_unique<WindowsSystemProxy>();
#else
    return forDesktop(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
#endif
}

std::unique_ptr<SystemProxy> SystemProxy::forDesktop(const QString &desktops) {
    return forDesktop(desktops, &GnomeSystemProxy::schemaPresent);
}

std::unique_ptr<SystemProxy> SystemProxy::forDesktop(const QString &desktops,
                                                     const std::function<bool()> &gnomeSchemaPresent) {
    const QStringList names = desktops.toUpper().split(':', Qt::SkipEmptyParts);
    if (names.contains("KDE")) return std::make_unique<KdeSystemProxy>();
    static const QStringList gnomeLike{"GNOME",  "UNITY",          "CINNAMON", "X-CINNAMON",      "MATE",
                                       "BUDGIE", "BUDGIE-DESKTOP", "PANTHEON", "GNOME-FLASHBACK", "GNOME-CLASSIC"};
    for (const QString &n : names) {
        if (gnomeLike.contains(n)) {
            if (gnomeSchemaPresent && gnomeSchemaPresent()) return std::make_unique<GnomeSystemProxy>();
            debugLog("system proxy: " + desktops +
                     " uses GNOME's proxy settings, but org.gnome.system.proxy is not installed");
            return nullptr;
        }
    }
    return nullptr;
}

// ---- GNOME ---------------------------------------------------------------------------------

bool GnomeSystemProxy::schemaPresent() {
    QString out;
    return gsettings({"list-schemas"}, &out) && out.split('\n').contains(QStringLiteral("org.gnome.system.proxy"));
}

QString GnomeSystemProxy::get(const QString &schema, const QString &key) {
    QString out;
    if (!gsettings({"get", schema, key}, &out)) return {};
    return out;
}

bool GnomeSystemProxy::setProxy(Type type, const QString &host, int port) {
    const QString schema = type == Type::Http ? QStringLiteral("org.gnome.system.proxy.http")
                                              : QStringLiteral("org.gnome.system.proxy.https");
    bool ok = gsettings({"set", schema, "host", host});
    ok = gsettings({"set", schema, "port", QString::number(port)}) && ok;
    ok = gsettings({"set", "org.gnome.system.proxy", "mode", "manual"}) && ok;
    return ok;
}

bool GnomeSystemProxy::clean() {
    bool ok = gsettings({"set", "org.gnome.system.proxy", "mode", "none"});
    for (const char *schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
        ok = gsettings({"reset", schema, "host"}) && ok;
        ok = gsettings({"reset", schema, "port"}) && ok;
    }
    return ok;
}

// ---- KDE -----------------------------------------------------------------------------------

QString updateIniGroup(const QString &text, const QString &group, const QList<QPair<QString, QString>> &values) {
    QStringList lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    const QString header = '[' + group + ']';
    int start = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].trimmed() == header) {
            start = i;
            break;
        }
    }
    if (start < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty()) lines << QString();
        lines << header;
        start = lines.size() - 1;
    }
    int end = start + 1;
    while (end < lines.size() && !lines[end].trimmed().startsWith('[')) ++end;
    for (const auto &[key, value] : values) {
        bool found = false;
        for (int i = start + 1; i < end; ++i) {
            const QString l = lines[i];
            const int eq = l.indexOf('=');
            if (eq > 0 && l.left(eq).trimmed() == key) {
                lines[i] = key + '=' + value;
                found = true;
                break;
            }
        }
        if (!found) {
            // Append after the group's last non-empty line.
            int at = end;
            while (at > start + 1 && lines[at - 1].trimmed().isEmpty()) --at;
            lines.insert(at, key + '=' + value);
            ++end;
        }
    }
    return lines.join('\n') + '\n';
}

KdeSystemProxy::KdeSystemProxy(QString configPath) : path_(std::move(configPath)) {
    if (path_.isEmpty()) {
        path_ = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)).filePath("kioslaverc");
    }
}

bool KdeSystemProxy::write(const QList<QPair<QString, QString>> &values) {
    QString text;
    {
        // Closed before the new file replaces it: Windows cannot rename over an open file.
        QFile in(path_);
        if (in.open(QIODevice::ReadOnly)) text = QString::fromUtf8(in.readAll());
    }
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSaveFile out(path_);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.write(updateIniGroup(text, QStringLiteral("Proxy Settings"), values).toUtf8());
    if (!out.commit()) return false;
#ifdef Q_OS_LINUX
    // Running KIO workers re-read their proxy settings on this signal.
    QDBusMessage msg =
        QDBusMessage::createSignal("/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration");
    msg << QString();
    QDBusConnection::sessionBus().send(msg);
#endif
    return true;
}

bool KdeSystemProxy::setProxy(Type type, const QString &host, int port) {
    const QString value = QStringLiteral("http://%1 %2").arg(host).arg(port);
    return write({{"ProxyType", "1"}, {type == Type::Http ? "httpProxy" : "httpsProxy", value}});
}

bool KdeSystemProxy::clean() { return write({{"ProxyType", "0"}, {"httpProxy", ""}, {"httpsProxy", ""}}); }

// ---- Windows -------------------------------------------------------------------------------

#if defined(Q_OS_WIN)
namespace {
std::map<SystemProxy::Type, QString> &winServers() {
    static std::map<SystemProxy::Type, QString> m;
    return m;
}

bool applyWinInet(bool enable) {
    QString server;
    for (const auto &[type, hostPort] : winServers()) {
        if (!server.isEmpty()) server += ';';
        server += (type == SystemProxy::Type::Http ? QStringLiteral("http=") : QStringLiteral("https=")) + hostPort;
    }
    std::wstring serverW = server.toStdWString();
    std::wstring bypass = L"<local>";
    INTERNET_PER_CONN_OPTIONW options[3];
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[0].Value.dwValue = enable ? (PROXY_TYPE_PROXY | PROXY_TYPE_DIRECT) : PROXY_TYPE_DIRECT;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = enable ? serverW.data() : nullptr;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = enable ? bypass.data() : nullptr;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;  // the LAN settings
    list.dwOptionCount = 3;
    list.pOptions = options;
    const BOOL ok = InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list));
    // Running programs pick up the change only after these notifications.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return ok == TRUE;
}
}  // namespace

bool WindowsSystemProxy::setProxy(Type type, const QString &host, int port) {
    winServers()[type] = QStringLiteral("%1:%2").arg(host).arg(port);
    return applyWinInet(true);
}

bool WindowsSystemProxy::clean() {
    winServers().clear();
    return applyWinInet(false);
}
#endif

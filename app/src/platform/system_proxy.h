#pragma once
// The operating system's HTTP/HTTPS proxy setting. Linux: GNOME (gsettings
// org.gnome.system.proxy) or KDE (kioslaverc); Windows: the per-user WinINet settings.

#include <QString>

#include <functional>
#include <memory>

class SystemProxy {
public:
    enum class Type { Http, Https };
    virtual ~SystemProxy() = default;
    virtual QString name() const = 0;
    // Points the proxy of `type` at host:port. False when the desktop refused or is unsupported.
    virtual bool setProxy(Type type, const QString &host, int port) = 0;
    // Removes what setProxy set.
    virtual bool clean() = 0;

    // The backend for the running desktop (chosen from XDG_CURRENT_DESKTOP on each call, so a
    // changed environment is honoured).
    static std::unique_ptr<SystemProxy> forCurrentDesktop();
    // Picks by a desktop list such as "ubuntu:GNOME" or "KDE"; null when none is supported.
    static std::unique_ptr<SystemProxy> forDesktop(const QString &xdgCurrentDesktop);
    // The same with the test for GNOME's proxy schema given: the desktops that use GNOME's
    // proxy settings get the GNOME backend only when the schema is installed.
    static std::unique_ptr<SystemProxy> forDesktop(const QString &xdgCurrentDesktop,
                                                   const std::function<bool()> &gnomeSchemaPresent);

    // Tests replace the backend; pass nullptr to go back to the real one.
    static void setFactoryForTesting(std::function<std::unique_ptr<SystemProxy>()> factory);
};

// gsettings, through the `gsettings` tool.
class GnomeSystemProxy : public SystemProxy {
public:
    QString name() const override { return QStringLiteral("gnome"); }
    bool setProxy(Type type, const QString &host, int port) override;
    bool clean() override;
    // `gsettings get schema key` (quotes kept); empty on failure.
    static QString get(const QString &schema, const QString &key);
    // Whether org.gnome.system.proxy is installed.
    static bool schemaPresent();
};

// ~/.config/kioslaverc [Proxy Settings], then KIO is told to re-read it.
class KdeSystemProxy : public SystemProxy {
public:
    explicit KdeSystemProxy(QString configPath = {});
    QString name() const override { return QStringLiteral("kde"); }
    bool setProxy(Type type, const QString &host, int port) override;
    bool clean() override;
    QString configPath() const { return path_; }

private:
    bool write(const QList<QPair<QString, QString>> &values);
    QString path_;
};

#if defined(Q_OS_WIN)
class WindowsSystemProxy : public SystemProxy {
public:
    QString name() const override { return QStringLiteral("wininet"); }
    bool setProxy(Type type, const QString &host, int port) override;
    bool clean() override;
};
#endif

// Rewrites `key=value` pairs inside one `[group]` of an INI text, keeping every other line.
QString updateIniGroup(const QString &text, const QString &group, const QList<QPair<QString, QString>> &values);

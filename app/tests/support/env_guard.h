#pragma once
// Points XDG folders at a fresh temporary tree for one test and restores them afterwards.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <map>
#include <string>

class XdgSandbox {
public:
    XdgSandbox() {
        set("XDG_DATA_HOME", dir_.path() + "/data");
        set("XDG_CONFIG_HOME", dir_.path() + "/config");
        set("XDG_DATA_DIRS", dir_.path() + "/sysdata");
        set("XDG_CONFIG_DIRS", dir_.path() + "/sysconfig");
        set("BROWSER", {});
    }
    ~XdgSandbox() {
        for (const auto &[name, value] : saved_) {
            if (value.isNull()) {
                qunsetenv(name.c_str());
            } else {
                qputenv(name.c_str(), value);
            }
        }
    }
    QString path(const QString &rel) const { return dir_.path() + '/' + rel; }
    void set(const char *name, const QString &value) {
        if (!saved_.count(name)) saved_[name] = qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray();
        if (value.isEmpty()) {
            qunsetenv(name);
        } else {
            qputenv(name, value.toUtf8());
        }
    }

private:
    QTemporaryDir dir_;
    std::map<std::string, QByteArray> saved_;
};

inline void writeFile(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
}

inline QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

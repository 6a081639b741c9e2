#pragma once
// Reads and writes freedesktop key files (.desktop entries, mimeapps.list). QSettings is not used
// because its INI dialect escapes and reorders what these files need verbatim.

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

class DesktopKeyFile {
public:
    bool load(const QString &path);        // false when the file cannot be read
    bool save(const QString &path) const;  // writes the whole file atomically

    QString value(const QString &group, const QString &key, const QString &fallback = {}) const;
    void setValue(const QString &group, const QString &key, const QString &value);
    void remove(const QString &group, const QString &key);
    bool hasGroup(const QString &group) const;

    // A ";"-separated list value, without empty items.
    QStringList list(const QString &group, const QString &key) const;
    void setList(const QString &group, const QString &key, const QStringList &items);

    QString toString() const;
    void parse(const QString &text);

private:
    struct Line {
        QString key;   // empty for comments and blank lines
        QString text;  // the value, or the raw line when key is empty
    };
    struct Group {
        QString name;  // empty for lines before the first group header
        std::vector<Line> lines;
    };
    Group *find(const QString &group);
    const Group *find(const QString &group) const;
    std::vector<Group> groups_;
};

namespace desktop_paths {
// $XDG_DATA_HOME or ~/.local/share
QString dataHome();
// $XDG_CONFIG_HOME or ~/.config
QString configHome();
// $XDG_DATA_DIRS or /usr/local/share:/usr/share
QStringList dataDirs();
// $XDG_CONFIG_DIRS or /etc/xdg
QStringList configDirs();
// Quotes a program path for an Exec line (the file-level escaping of backslashes included).
QString quoteExecArgument(const QString &arg);
}  // namespace desktop_paths

#include "platform/desktop_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

bool DesktopKeyFile::load(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    parse(QString::fromUtf8(f.readAll()));
    return true;
}

bool DesktopKeyFile::save(const QString &path) const {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(toString().toUtf8());
    return f.commit();
}

void DesktopKeyFile::parse(const QString &text) {
    groups_.clear();
    groups_.push_back(Group{});
    const QStringList lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        if (i == lines.size() - 1 && line.isEmpty()) break;  // the final newline
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith('[') && trimmed.endsWith(']')) {
            groups_.push_back(Group{trimmed.mid(1, trimmed.size() - 2), {}});
            continue;
        }
        const int eq = line.indexOf('=');
        if (trimmed.isEmpty() || trimmed.startsWith('#') || eq < 0) {
            groups_.back().lines.push_back(Line{{}, line});
            continue;
        }
        groups_.back().lines.push_back(Line{line.left(eq).trimmed(), line.mid(eq + 1).trimmed()});
    }
}

QString DesktopKeyFile::toString() const {
    QString out;
    for (const Group &g : groups_) {
        if (!g.name.isEmpty()) out += '[' + g.name + "]\n";
        for (const Line &l : g.lines) out += (l.key.isEmpty() ? l.text : l.key + '=' + l.text) + '\n';
    }
    return out;
}

DesktopKeyFile::Group *DesktopKeyFile::find(const QString &group) {
    for (Group &g : groups_) {
        if (g.name == group) return &g;
    }
    return nullptr;
}

const DesktopKeyFile::Group *DesktopKeyFile::find(const QString &group) const {
    for (const Group &g : groups_) {
        if (g.name == group) return &g;
    }
    return nullptr;
}

bool DesktopKeyFile::hasGroup(const QString &group) const { return find(group) != nullptr; }

QString DesktopKeyFile::value(const QString &group, const QString &key, const QString &fallback) const {
    if (const Group *g = find(group)) {
        for (const Line &l : g->lines) {
            if (l.key == key) return l.text;
        }
    }
    return fallback;
}

void DesktopKeyFile::setValue(const QString &group, const QString &key, const QString &value) {
    Group *g = find(group);
    if (!g) {
        // Keep a blank line between groups so hand-edited files stay readable.
        if (!groups_.empty() && !groups_.back().lines.empty() && !groups_.back().lines.back().text.isEmpty()) {
            groups_.back().lines.push_back(Line{{}, {}});
        }
        groups_.push_back(Group{group, {}});
        g = &groups_.back();
    }
    for (Line &l : g->lines) {
        if (l.key == key) {
            l.text = value;
            return;
        }
    }
    // Insert before trailing blank lines of the group.
    auto pos = g->lines.end();
    while (pos != g->lines.begin() && std::prev(pos)->key.isEmpty() && std::prev(pos)->text.trimmed().isEmpty()) --pos;
    g->lines.insert(pos, Line{key, value});
}

void DesktopKeyFile::remove(const QString &group, const QString &key) {
    if (Group *g = find(group)) {
        std::erase_if(g->lines, [&](const Line &l) { return l.key == key; });
    }
}

QStringList DesktopKeyFile::list(const QString &group, const QString &key) const {
    QStringList items;
    for (const QString &s : value(group, key).split(';')) {
        if (!s.trimmed().isEmpty()) items << s.trimmed();
    }
    return items;
}

void DesktopKeyFile::setList(const QString &group, const QString &key, const QStringList &items) {
    setValue(group, key, items.isEmpty() ? QString() : items.join(';') + ';');
}

namespace desktop_paths {
namespace {
QString envDir(const char *name, const QString &fallback) {
    const QString v = qEnvironmentVariable(name);
    return QDir::isAbsolutePath(v) ? v : fallback;
}
QStringList envDirs(const char *name, const QStringList &fallback) {
    QStringList out;
    for (const QString &d : qEnvironmentVariable(name).split(':', Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(d)) out << d;
    }
    return out.isEmpty() ? fallback : out;
}
}  // namespace

QString dataHome() { return envDir("XDG_DATA_HOME", QDir::homePath() + "/.local/share"); }
QString configHome() { return envDir("XDG_CONFIG_HOME", QDir::homePath() + "/.config"); }
QStringList dataDirs() { return envDirs("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"}); }
QStringList configDirs() { return envDirs("XDG_CONFIG_DIRS", {"/etc/xdg"}); }

QString quoteExecArgument(const QString &arg) {
    // Inside double quotes the Exec grammar escapes " ` $ and \ with a backslash; the key-file
    // layer then doubles every backslash once more. A literal % must be written %%.
    QString quoted;
    for (const QChar c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted.replace("\\", "\\\\");
    return '"' + quoted + '"';
}
}  // namespace desktop_paths

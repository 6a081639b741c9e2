#pragma once
// What the logic said while a recorder lives: notices, routes and other requests it announced,
// debug log lines, console messages and the links it handed out to open.

#include "foundation/announcer.h"
#include "platform/launcher.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace pmtest {

// Every notice announced (and, with the presenter installed, every toast the screens showed).
class NoticeRecorder : public QObject {
public:
    struct Shown {
        NoticeKind kind;
        QString text;
    };
    NoticeRecorder();
    QList<Shown> shown;
    bool sawText(const QString &text) const { return indexOf(text) >= 0; }
    int indexOf(const QString &text) const;
};

// Routes, loading dialogs, copies and window requests announced, as one readable line each
// ("push LoginPage", "loading open", "copy <text>", "window show").
class RequestRecorder : public QObject {
public:
    RequestRecorder();
    QStringList requests;
    // The route requests only.
    QStringList routes() const;
};

// Debug log lines (foundation/log) written while it lives.
class LogLines {
public:
    LogLines();
    ~LogLines();
    QStringList lines;
    bool contains(const QString &line) const { return lines.contains(line); }
    bool containsPart(const QString &part) const;
};

// Console messages (qDebug, qCritical, ...) written while it lives.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    QStringList lines() const;
    bool contains(const QString &part) const;
};

// Records the links handed over to open, saying `can` to canLaunch.
class RecordingLauncher : public Launcher {
public:
    explicit RecordingLauncher(QList<QUrl> *into, bool can = true) : into_(into), can_(can) {}
    bool canLaunch(const QUrl &) const override { return can_; }
    bool launch(const QUrl &url) override {
        into_->push_back(url);
        return true;
    }

private:
    QList<QUrl> *into_;
    bool can_;
};

// Links handed to the desktop to open, instead of starting a browser, while it lives.
class UrlRecorder {
public:
    UrlRecorder();
    ~UrlRecorder();
    QList<QUrl> opened;

private:
    std::function<bool(const QUrl &)> previous_;
};

}  // namespace pmtest

#pragma once
// Stack of full-window screens. Services push screens by name so they need not know the screen
// classes; a name with no registered factory shows a placeholder.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>

class QStackedWidget;
class QWidget;

class Navigator : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<QWidget *()>;

    static Navigator &instance();

    // The widget that shows the top screen (the main window's content holds it).
    QStackedWidget *host();

    void registerScreen(const QString &name, Factory factory);
    bool hasScreen(const QString &name) const;

    void push(QWidget *screen);
    void pushNamed(const QString &name);
    // Clears the stack, then shows `name` as its only screen.
    void replaceAllNamed(const QString &name);
    void pop();

    int depth() const;
    QWidget *top() const;
    QString topName() const;

signals:
    void changed();

private:
    Navigator();
    QWidget *make(const QString &name);
    std::map<QString, Factory> factories_;
    QPointer<QStackedWidget> host_;
};

// True when `screen` is the top screen or sits inside it (screens may be pushed inside a frame).
bool isTopScreen(const QWidget *screen);

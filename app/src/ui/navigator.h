#pragma once
// Stack of full-window screens. Services push screens by name so they need not know the screen
// classes. A name with no registered factory shows the "not available" page, is logged and is
// reported to the missing-screen hook (tests turn that into a failure).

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
    // A screen that exists in the product's map but is not built yet: it shows the "not
    // available" page on purpose, so it is neither reported nor counted as missing.
    void registerPlanned(const QString &name);
    bool hasScreen(const QString &name) const;

    // Called with the name whenever a screen nothing registered is asked for.
    using MissingHook = std::function<void(const QString &name)>;
    static void setMissingScreenHook(MissingHook hook);
    // How many times a screen nothing registered was asked for in this process.
    static int missingScreenCount();
    // Puts the "not available" page into the frame full screens get (the title bar).
    void setUnavailableFrame(std::function<QWidget *(QWidget *page)> frame) { unavailableFrame_ = std::move(frame); }

    void push(QWidget *screen);
    void pushNamed(const QString &name);
    // Clears the stack, then shows `name` as its only screen.
    void replaceAllNamed(const QString &name);
    void pop();
    // Pops down to the topmost screen named `name` and returns it; null, with nothing popped,
    // when the stack holds none.
    QWidget *popToNamed(const QString &name);

    int depth() const;
    QWidget *top() const;
    QString topName() const;

signals:
    void changed();

private:
    Navigator();
    QWidget *make(const QString &name);
    QWidget *unavailable(const QString &name);
    std::map<QString, Factory> factories_;
    std::function<QWidget *(QWidget *)> unavailableFrame_;
    QPointer<QStackedWidget> host_;
};

// True when `screen` is the top screen or sits inside it (screens may be pushed inside a frame).
bool isTopScreen(const QWidget *screen);

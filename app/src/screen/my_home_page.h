#pragma once
// The content of the single window: the onboarding place while signed out, the three tabs with
// the rounded bottom bar while signed in. Also the window's listener (close hides) and a tray
// listener (left click shows, right click pops the menu, "exit" ends the program).

#include "tray/app_tray.h"

#include <QAbstractButton>
#include <QFocusEvent>
#include <QList>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>

class QStackedWidget;
class QVBoxLayout;
class UpdateCheck;

struct TabEntry {
    QString name;      // translation key
    QString iconPath;  // SVG asset
    QString route;     // the screen's class name
};

class NavItem : public QAbstractButton {
    Q_OBJECT
public:
    NavItem(const TabEntry &entry, QWidget *parent = nullptr);
    void setSelected(bool on);
    bool selected() const { return selected_; }
    QSize sizeHint() const override { return {120, 58}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }
    // The ring marks keyboard focus only; the focus a window hands its first item on showing is not.
    void focusInEvent(QFocusEvent *e) override {
        keyboardFocus_ = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason;
        QAbstractButton::focusInEvent(e);
    }

private:
    TabEntry entry_;
    bool selected_ = false;
    bool keyboardFocus_ = false;
};

// The rounded panel the bar's items lie in.
class BottomNavBar : public QWidget {
    Q_OBJECT
public:
    BottomNavBar(const QList<TabEntry> &entries, QWidget *parent = nullptr);
    void setCurrentIndex(int i);
    NavItem *item(int i) const { return items_.value(i); }
    int count() const { return int(items_.size()); }

signals:
    void tapped(int index);

protected:
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *e) override;

private:
    QList<NavItem *> items_;
};

class MyHomePage : public QWidget, public TrayListener {
    Q_OBJECT
public:
    explicit MyHomePage(QWidget *parent = nullptr);
    ~MyHomePage() override;

    static QList<TabEntry> defaultPages();

    int currentIndex() const { return currentIndex_; }
    // What a tap on tab `i` does: select it, then the tab's side effect.
    void onTabTapped(int i);
    bool showsTabs() const { return signedIn_; }
    // The screen of the selected tab (null while signed out).
    QWidget *currentPage() const;
    // The widget filling the space under the title bar.
    QWidget *body() const { return body_; }
    BottomNavBar *navBar() const { return nav_; }
    UpdateCheck *updateCheck() const { return update_; }

    // Window and tray hooks.
    void onWindowClose();
    void onTrayIconMouseDown();
    void onTrayIconRightMouseDown();
    void onTrayMenuItemClick(const TrayMenuItem &item) override;

    // How the process ends after the tray's "exit" (tests replace it).
    static void setExitHandler(std::function<void(int)> handler);
    // The update check runs once per process, when first signed in; turning it on again
    // allows another check (tests).
    static void setUpdateCheckEnabled(bool on);

protected:
    void paintEvent(QPaintEvent *) override;
    void changeEvent(QEvent *e) override;

private:
    void build();
    QWidget *makePage(int index);
    void selectPage(int index);
    void exitProgram();
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);

    QList<TabEntry> pages_;
    int currentIndex_ = 0;
    bool signedIn_ = false;
    bool exiting_ = false;
    QVBoxLayout *layout_;
    QWidget *content_ = nullptr;
    QWidget *body_ = nullptr;
    QStackedWidget *stack_ = nullptr;
    QList<QPointer<QWidget>> pageWidgets_;
    BottomNavBar *nav_ = nullptr;
    UpdateCheck *update_ = nullptr;
};

#pragma once
// What the login, sign-up and password-reset screens share: a top bar with only a close cross,
// then one scrolling form centred on the page, led by the password animation and a title.
// Heights given as a share of the window follow the window as it is resized.

#include "screen/widgets/form_controls.h"

#include <QList>
#include <QPushButton>
#include <QWidget>

class LottieWidget;
class QLabel;
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;
class V2boardService;

namespace account {

// "Send" of a code row. After the panel accepts a request it counts down the panel's resend lock
// before it can be pressed again; while a request runs it cannot be pressed either.
class SendCodeButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kLockSeconds = 60;  // the panel's resend lock
    explicit SendCodeButton(const QString &label, QWidget *parent = nullptr);
    // Sends a code to `email` through the panel service.
    void send(V2boardService *v2, const QString &email);
    int secondsLeft() const { return left_; }
    bool isSending() const { return sending_; }

private:
    void refresh();
    QString label_;
    QTimer *tick_;
    int left_ = 0;
    bool sending_ = false;
};

class AccountScreen : public QWidget {
    Q_OBJECT
public:
    QToolButton *closeButton() const { return close_; }
    LottieWidget *animation() const { return animation_; }
    FormKey &form() { return form_; }

protected:
    explicit AccountScreen(QWidget *parent = nullptr);
    // The form's column, to which the screen adds its elements in order.
    QVBoxLayout *column() const { return column_; }
    // Animation, title and the 2 % spacer under it.
    QLabel *addHeader(const QString &title);
    // A spacer `share` of the window height tall.
    void addWindowSpacer(qreal share);
    void addFixedSpacer(int px);
    // A code field taking the free width, then its "Send" button.
    QWidget *addCodeRow(MyTextField *field, SendCodeButton *send);
    // The e-mail field that opens every account form: placed, in the form, focused first.
    // `invalid` is the screen's own message for an address that does not look like one.
    MyTextField *addEmailField(const QString &objectName, const QString &invalid);
    // The e-mail code field, not yet placed (it goes into a row with its send button).
    static MyTextField *makeCodeField(const QString &objectName);
    // Panel service of the registry (null only in a broken start-up).
    V2boardService *panel() const;

    void resizeEvent(QResizeEvent *e) override;
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *e) override;
    virtual void applyTheme();
    // Takes the keyboard when the screen is first shown (the e-mail field).
    void setInitialFocus(QWidget *w) { initialFocus_ = w; }

private:
    void layoutShares();
    QToolButton *close_;
    QScrollArea *scroll_;
    QVBoxLayout *column_;
    LottieWidget *animation_ = nullptr;
    QList<QLabel *> titles_;
    QList<QPair<QWidget *, qreal>> shares_;
    FormKey form_;
    QWidget *initialFocus_ = nullptr;
    bool shownOnce_ = false;
};

// The title style of the form's big texts and the link row.
QFont largeTitleFont();

}  // namespace account

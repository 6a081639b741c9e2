#pragma once
// The account screens' form controls: a plain text field, a password field with a show/hide
// toggle, the wide submit button, and the form that validates all of its fields at once.

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QAction;
class QLabel;
class QLineEdit;

// Returns the message to show under the field, or nothing when the text is valid.
using FieldValidator = std::function<std::optional<QString>(const QString &)>;
using FieldChanged = std::function<void(const QString &)>;

// A single-line field with its message line underneath; the message shows only after validate().
class FormTextField : public QWidget {
    Q_OBJECT
public:
    QLineEdit *edit() const { return edit_; }
    QString text() const;
    void setText(const QString &text);
    // Runs the validator on the current text, shows its message (or none); true when valid.
    bool validate();
    QString message() const;
    QLabel *messageLabel() const { return message_; }

protected:
    FormTextField(const QString &hint, FieldValidator validator, FieldChanged onChanged, QWidget *parent);
    void restyle();

private:
    QLineEdit *edit_;
    QLabel *message_;
    FieldValidator validator_;
};

class MyTextField : public FormTextField {
    Q_OBJECT
public:
    // `obscureText` true hides the text as a password field does.
    MyTextField(const QString &hint, bool obscureText, FieldValidator validator = {}, FieldChanged onChanged = {},
                QWidget *parent = nullptr);
};

class MyPasswordTextField : public FormTextField {
    Q_OBJECT
public:
    MyPasswordTextField(const QString &hint, bool obscureText, FieldChanged onChanged = {},
                        FieldValidator validator = {}, QWidget *parent = nullptr);
    bool obscureText() const { return obscureText_; }
    void setObscureText(bool on);
    // The eye button at the trailing end; triggering it flips obscureText.
    QAction *toggle() const { return toggle_; }

private:
    void applyObscure();
    bool obscureText_;
    QAction *toggle_;
};

// The wide green submit button. While busy it is disabled and shows a working mark, so a second
// press cannot start a second request.
class MyButtonAgree : public QPushButton {
    Q_OBJECT
public:
    MyButtonAgree(const QString &label, std::function<void()> onTap = {}, QWidget *parent = nullptr);
    bool isBusy() const { return busy_; }
    void setBusy(bool on);
    // Busy until `task` ends (or this button goes).
    void busyWhile(QCoro::Task<> &&task);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool busy_ = false;
    int phase_ = 0;
    class QTimer *spin_ = nullptr;
};

// The form of one screen: every field added is validated when the form is, except a field hidden
// inside `root` (a row the screen does not show). Without a root every field counts.
class FormKey {
public:
    explicit FormKey(QWidget *root = nullptr) : root_(root) {}
    void add(FormTextField *field) { fields_ << field; }
    // Validates every counted field (each shows its own message); true when all pass.
    bool validate();

private:
    QPointer<QWidget> root_;
    QList<QPointer<FormTextField>> fields_;
};

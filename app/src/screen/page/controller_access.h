#pragma once
// The core controller's address and secret for a web dashboard: the secret stays hidden until
// asked for, and each can be copied.

#include <QPointer>
#include <QWidget>

class ClashService;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

class ControllerAccessPage : public QWidget {
    Q_OBJECT
public:
    explicit ControllerAccessPage(QWidget *parent = nullptr);
    QLineEdit *addressField() const { return address_; }
    QLineEdit *secretField() const { return secret_; }
    QPushButton *revealButton() const { return reveal_; }
    QPushButton *copyAddressButton() const { return copyAddress_; }
    QPushButton *copySecretButton() const { return copySecret_; }

private:
    void applyTheme();
    void applyTexts();

    QPointer<ClashService> clash_;
    QToolButton *back_ = nullptr;
    QLabel *title_ = nullptr;
    QLabel *hint_ = nullptr;
    QLabel *addressLabel_ = nullptr;
    QLabel *secretLabel_ = nullptr;
    QLineEdit *address_ = nullptr;
    QLineEdit *secret_ = nullptr;
    QPushButton *reveal_ = nullptr;
    QPushButton *copyAddress_ = nullptr;
    QPushButton *copySecret_ = nullptr;
};

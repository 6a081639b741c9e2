#pragma once
// A settings-style list: section headings and tiles that either open something (with an optional
// value on the trailing side) or carry a switch.

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;

// An on/off switch drawn as a track and thumb.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {46, 28}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    bool hover_ = false;
};

class SettingsTile : public QWidget {
    Q_OBJECT
public:
    // A navigation tile; `value` may be empty.
    SettingsTile(const QString &title, const QString &value, QWidget *parent = nullptr);
    // A switch tile.
    SettingsTile(const QString &title, bool on, QWidget *parent = nullptr);

    bool isSwitch() const { return toggle_ != nullptr; }
    ToggleSwitch *toggle() const { return toggle_; }
    QString title() const;
    QString value() const;

signals:
    void tapped();
    void toggled(bool on);

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;

private:
    void setUp(const QString &title);
    QLabel *title_ = nullptr;
    QLabel *value_ = nullptr;
    QLabel *chevron_ = nullptr;
    ToggleSwitch *toggle_ = nullptr;
    bool hover_ = false;
};

// A section heading.
QWidget *settingsSection(const QString &title, QWidget *parent);

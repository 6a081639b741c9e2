#pragma once
// The toast and loading overlay shown over every page: information, success and error toasts
// (2 s unless told otherwise) and a busy message that stays until tapped or dismissed.

#include <QObject>
#include <QPointer>
#include <QString>

class QTimer;
#include <QWidget>

class Overlay : public QObject {
    Q_OBJECT
public:
    enum class Kind { None, Info, Success, Error, Busy };
    Q_ENUM(Kind)

    static Overlay &instance();

    // Draws the overlay over `window` (the root application does this once).
    void attach(QWidget *window);

    // A new toast or busy message replaces whatever is showing. durationMs <= 0 means 2000.
    void showInfo(const QString &text, int durationMs = 0);
    void showSuccess(const QString &text, int durationMs = 0);
    void showError(const QString &text, int durationMs = 0);
    void showBusy(const QString &text);
    void dismiss();

    Kind kind() const { return kind_; }
    QString text() const { return text_; }
    // Bumped on every show; lets a caller tell whether its own toast is still the one showing.
    quint64 serial() const { return serial_; }
    // The widget drawing the current message (null before the first one or without a window).
    QWidget *view() const { return view_; }

signals:
    void shown(Overlay::Kind kind, const QString &text);
    void dismissed();

private:
    Overlay();
    void show(Kind kind, const QString &text, int durationMs);
    void present(int durationMs);
    bool eventFilter(QObject *watched, QEvent *event) override;
    Kind kind_ = Kind::None;
    QString text_;
    quint64 serial_ = 0;
    int pendingMs_ = 0;
    QTimer *timer_ = nullptr;
    QPointer<QWidget> window_;
    QPointer<QWidget> view_;
};

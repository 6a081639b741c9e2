#pragma once
// What the logic tells the user or asks of the window, said without knowing how it is shown: a
// notice of a kind with a text, a route to a named screen, a dialog, the clipboard, the window.
// The GUI connects one presenter to these signals; the logic never sees a widget.

#include <QObject>
#include <QString>

#include <functional>

enum class NoticeKind { None, Info, Success, Error, Busy };

struct Notice {
    NoticeKind kind = NoticeKind::None;
    QString text;
    int durationMs = 0;  // <= 0: the overlay's default time
};

enum class RouteKind {
    Push,         // one more screen on top
    ReplaceAll,   // the screen becomes the only one
    PopToOrPush,  // back to the topmost screen of that name, else push it
    PopToOrReplaceAll,
};

struct RouteRequest {
    RouteKind kind = RouteKind::Push;
    QString name;
};

// A one-field text dialog. onText runs on "确定"; onClosed runs once when it closes, with the
// text ("" after "取消" or a tap outside).
struct InputDialogRequest {
    QString title;
    std::function<void(const QString &)> onText;
    std::function<void(const QString &)> onClosed;
};

// A question with two answers. onAnswer runs once: true for the confirm button, false for the
// cancel button or a tap outside.
struct ConfirmDialogRequest {
    QString title;
    QString text;
    QString confirmLabel;
    QString cancelLabel;
    std::function<void(bool)> onAnswer;
};

enum class WindowRequest { Show, Close };

class Announcer : public QObject {
    Q_OBJECT
public:
    static Announcer &instance();

    void notice(NoticeKind kind, const QString &text, int durationMs = 0);
    void info(const QString &text, int durationMs = 0) { notice(NoticeKind::Info, text, durationMs); }
    void success(const QString &text, int durationMs = 0) { notice(NoticeKind::Success, text, durationMs); }
    void error(const QString &text, int durationMs = 0) { notice(NoticeKind::Error, text, durationMs); }
    void busy(const QString &text) { notice(NoticeKind::Busy, text); }
    void dismissNotice();

    void route(RouteKind kind, const QString &name);
    // False (and logged) when no presenter listens: the dialog cannot be answered.
    bool inputDialog(InputDialogRequest request);
    bool confirmDialog(ConfirmDialogRequest request);
    void openLoading(const QString &text = {});
    void closeLoading();
    void copyText(const QString &text);
    void window(WindowRequest request);
    // A failure the program cannot go on from, shown before it ends when a desktop is there.
    void fatal(const QString &text);

    // The notice showing as far as the logic knows: the presenter reports what it shows and
    // takes down (expiry, taps, notices the screens give) through noteShown and noteDismissed.
    NoticeKind currentKind() const { return kind_; }
    QString currentText() const { return text_; }
    // Bumped on every notice; lets a caller tell whether its own notice is still the one showing.
    quint64 serial() const { return serial_; }
    void noteShown(NoticeKind kind, const QString &text);
    void noteDismissed();

signals:
    void noticeRequested(const Notice &notice);
    void dismissRequested();
    void routeRequested(const RouteRequest &request);
    void inputDialogRequested(const InputDialogRequest &request);
    void confirmDialogRequested(const ConfirmDialogRequest &request);
    void loadingOpenRequested(const QString &text);
    void loadingCloseRequested();
    void copyRequested(const QString &text);
    void windowRequested(WindowRequest request);
    void fatalRequested(const QString &text);

private:
    Announcer() = default;
    NoticeKind kind_ = NoticeKind::None;
    QString text_;
    quint64 serial_ = 0;
};

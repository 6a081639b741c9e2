#pragma once
// The settings screen: the core's listener ports and switches, language, theme, the "set as
// system proxy" preference, rating the app and logging out. Its state is only the service it
// works through; it redraws from the core's settings and the preferences.

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>

class ClashService;
class ModalBarrier;
class QLabel;
class QScrollArea;
class QToolButton;

class Setting : public QWidget {
    Q_OBJECT
public:
    explicit Setting(QWidget *parent = nullptr);

    // How logout ends the process; tests replace it (default: leave the event loop with the code).
    static void setExitForTesting(std::function<void(int)> exit);

    // The tiles' actions, as taps run them.
    QCoro::Task<> portDialog(QString promptKey, QString coreKey, QString preferenceKey, bool translateError);
    // Applies text typed into a port dialog; false when it is not a port.
    bool applyPortText(const QString &text, const QString &coreKey, const QString &preferenceKey, bool translateError);
    ModalBarrier *languageDialog();
    QCoro::Task<> setDarkTheme(bool dark);
    QCoro::Task<> setSystemProxySwitch(bool on);
    QCoro::Task<> rateApp();
    QCoro::Task<> logout();

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void showEvent(QShowEvent *e) override;

private:
    void rebuild();
    void applyTopBar();

    QPointer<ClashService> clash_;
    QWidget *topBar_ = nullptr;
    QToolButton *back_ = nullptr;
    QLabel *title_ = nullptr;
    QScrollArea *scroll_ = nullptr;
};

#include "qt_printers.h"
#include "foundation/announcer.h"
#include "foundation/service_registry.h"
#include "service/dialog_service.h"
#include "ui/loading_dialog.h"
#include "ui/main_window.h"
#include "ui/modal_barrier.h"
#include "ui/navigator.h"
#include "ui/overlay.h"

#include <QApplication>
#include <QClipboard>
#include <QCoroTask>
#include <QGuiApplication>
#include <QStackedWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// A shown main window for widgets to draw over.
struct Window {
    MainWindow window;
    Window() {
        window.resize(700, 800);
        window.show();
        Overlay::instance().attach(&window);
    }
    ~Window() { Overlay::instance().dismiss(); }
};

ModalBarrier *openBarrier(const char *name) { return MainWindow::current()->findChild<ModalBarrier *>(name); }

TEST(InputDialog, ConfirmCallsOnTextOnceAndCompletesWithTheText) {
    Window w;
    DialogService service;
    QStringList received;
    auto task = service.inputDialog([&](const QString &t) { received << t; }, "What is your config name");
    ModalBarrier *dialog = openBarrier("inputDialog");
    ASSERT_NE(dialog, nullptr);
    auto *cancel = dialog->findChild<QPushButton *>("inputDialogCancel");
    auto *ok = dialog->findChild<QPushButton *>("inputDialogOk");
    ASSERT_TRUE(cancel && ok);
    EXPECT_EQ(cancel->text(), QStringLiteral("取消"));
    EXPECT_EQ(ok->text(), QStringLiteral("确定"));
    // "取消" stands first.
    EXPECT_LT(cancel->geometry().x(), ok->geometry().x());
    EXPECT_EQ(dialog->findChild<QLabel *>("inputDialogTitle")->text(), "What is your config name");

    QTest::keyClicks(dialog->findChild<QLineEdit *>("inputDialogField"), "work");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(QCoro::waitFor(std::move(task)), "work");
    EXPECT_EQ(received, QStringList{"work"});
    EXPECT_TRUE(pmtest::waitFor([] { return openBarrier("inputDialog") == nullptr; }));
}

TEST(InputDialog, CancelCompletesEmptyAndTapOutsideKeepsTheText) {
    Window w;
    DialogService service;
    int calls = 0;
    auto cancelled = service.inputDialog([&](const QString &) { ++calls; }, "t");
    ModalBarrier *dialog = openBarrier("inputDialog");
    ASSERT_NE(dialog, nullptr);
    QTest::keyClicks(dialog->findChild<QLineEdit *>("inputDialogField"), "typed");
    QTest::mouseClick(dialog->findChild<QPushButton *>("inputDialogCancel"), Qt::LeftButton);
    EXPECT_EQ(QCoro::waitFor(std::move(cancelled)), "");
    EXPECT_TRUE(pmtest::waitFor([] { return openBarrier("inputDialog") == nullptr; }));

    auto outside = service.inputDialog([&](const QString &) { ++calls; }, "t");
    dialog = openBarrier("inputDialog");
    ASSERT_NE(dialog, nullptr);
    QTest::keyClicks(dialog->findChild<QLineEdit *>("inputDialogField"), "kept");
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(QCoro::waitFor(std::move(outside)), "kept");
    EXPECT_EQ(calls, 0);
}

TEST(InputDialog, WithoutAMainWindowIsAModalWindowOfItsOwn) {
    ASSERT_EQ(MainWindow::current(), nullptr);
    DialogService service;
    QStringList received;
    auto task = service.inputDialog([&](const QString &t) { received << t; }, "title");
    ModalBarrier *dialog = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "inputDialog" && !w->isHidden()) dialog = static_cast<ModalBarrier *>(w);
    }
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isWindow());
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    QTest::keyClicks(dialog->findChild<QLineEdit *>("inputDialogField"), "x");
    QTest::mouseClick(dialog->findChild<QPushButton *>("inputDialogOk"), Qt::LeftButton);
    EXPECT_EQ(QCoro::waitFor(std::move(task)), "x");
    EXPECT_EQ(received, QStringList{"x"});
}

TEST(Overlay, NewToastReplacesTheShownOneAndExpires) {
    Window w;
    auto &overlay = Overlay::instance();
    QSignalSpy dismissed(&overlay, &Overlay::dismissed);
    overlay.showInfo("first", 60000);
    const quint64 first = overlay.serial();
    overlay.showError("second", 50);
    EXPECT_EQ(overlay.kind(), Overlay::Kind::Error);
    EXPECT_EQ(overlay.text(), "second");
    EXPECT_GT(overlay.serial(), first);
    ASSERT_NE(overlay.view(), nullptr);
    EXPECT_TRUE(overlay.view()->isVisible());
    EXPECT_EQ(w.window.findChildren<QWidget *>("overlayToast").size(), 1) << "one view, reused";
    // The replaced toast's long timer does not keep the new one up: it goes after its own time.
    EXPECT_TRUE(pmtest::waitFor([&] { return overlay.kind() == Overlay::Kind::None; }, 5000));
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_FALSE(overlay.view()->isVisible());
}

TEST(Overlay, AToastGivenBeforeTheWindowShowsWhenItAttaches) {
    auto &overlay = Overlay::instance();
    overlay.attach(nullptr);
    overlay.showInfo("early warning", 300);
    QTest::qWait(500);  // longer than its time: with nothing to draw on, it must not expire unseen
    EXPECT_EQ(overlay.kind(), Overlay::Kind::Info);
    Window w;
    ASSERT_NE(overlay.view(), nullptr);
    EXPECT_TRUE(overlay.view()->isVisible());
    EXPECT_EQ(overlay.text(), "early warning");
    EXPECT_TRUE(pmtest::waitFor([&] { return overlay.kind() == Overlay::Kind::None; }, 5000))
        << "then it goes after its time";
}

TEST(Overlay, BusyMessageStaysUntilTapped) {
    Window w;
    auto &overlay = Overlay::instance();
    overlay.showBusy("load......");
    QTest::qWait(50);  // the event loop runs; nothing may time the busy message out
    EXPECT_EQ(overlay.kind(), Overlay::Kind::Busy);
    ASSERT_TRUE(overlay.view() && overlay.view()->isVisible());
    EXPECT_EQ(overlay.view()->geometry(), w.window.rect()) << "busy covers the window";
    QTest::mouseClick(overlay.view(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(overlay.kind(), Overlay::Kind::None);
    EXPECT_FALSE(overlay.view()->isVisible());

    overlay.showSuccess("Success");
    EXPECT_LT(overlay.view()->width(), w.window.width()) << "a toast covers only itself";
    overlay.showBusy("again");
    overlay.dismiss();
    EXPECT_EQ(overlay.kind(), Overlay::Kind::None);
}

TEST(LoadingDialogStack, ClosesMostRecentFirstAndIgnoresCloseWhenEmpty) {
    Window w;
    auto &stack = LoadingDialogStack::instance();
    stack.close();  // nothing open: no effect
    EXPECT_EQ(stack.count(), 0);
    stack.open("one");
    QWidget *first = stack.top();
    stack.open("two");
    QWidget *second = stack.top();
    ASSERT_TRUE(first && second && first != second);
    EXPECT_EQ(stack.count(), 2);
    stack.close();
    EXPECT_EQ(stack.count(), 1);
    EXPECT_EQ(stack.top(), first);
    EXPECT_TRUE(second->isHidden());
    stack.close();
    stack.close();
    EXPECT_EQ(stack.count(), 0);
    EXPECT_EQ(stack.top(), nullptr);
}

TEST(Navigator, PushPopKeepsTheRootAndReplaceAllResets) {
    auto &nav = Navigator::instance();
    nav.registerScreen("UnitRoot", [] { return new QLabel("root"); });
    nav.registerScreen("Login", [] { return new QLabel("login"); });
    nav.registerScreen("A", [] { return new QLabel("a"); });
    nav.replaceAllNamed("UnitRoot");
    nav.pushNamed("Login");
    auto *custom = new QLabel("custom");
    nav.push(custom);
    EXPECT_EQ(nav.depth(), 3);
    EXPECT_EQ(nav.top(), custom);
    nav.pop();
    EXPECT_EQ(nav.topName(), "Login");
    nav.pop();
    nav.pop();
    EXPECT_EQ(nav.depth(), 1) << "the root screen stays";
    EXPECT_EQ(nav.topName(), "UnitRoot");
    nav.pushNamed("A");
    nav.replaceAllNamed("UnitRoot");
    EXPECT_EQ(nav.depth(), 1);
}

// The presenter: what the logic announces is what the screen does.
TEST(Presenter, RoutesReachTheNavigatorByKind) {
    auto &nav = Navigator::instance();
    auto &say = Announcer::instance();
    nav.registerScreen("PresenterRoot", [] { return new QLabel("root"); });
    nav.registerScreen("PresenterLogin", [] { return new QLabel("login"); });
    nav.registerScreen("PresenterOther", [] { return new QLabel("other"); });
    say.route(RouteKind::ReplaceAll, "PresenterRoot");
    EXPECT_EQ(nav.depth(), 1);
    say.route(RouteKind::Push, "PresenterLogin");
    EXPECT_EQ(nav.depth(), 2);
    say.route(RouteKind::PopToOrPush, "PresenterRoot");  // there: back to it, nothing new
    EXPECT_EQ(nav.depth(), 1);
    EXPECT_EQ(nav.topName(), "PresenterRoot");
    say.route(RouteKind::PopToOrPush, "PresenterLogin");  // not there: pushed
    EXPECT_EQ(nav.depth(), 2);
    EXPECT_EQ(nav.topName(), "PresenterLogin");
    say.route(RouteKind::PopToOrPush, "PresenterLogin");  // already on top: stays one
    EXPECT_EQ(nav.depth(), 2);
    say.route(RouteKind::PopToOrReplaceAll, "PresenterRoot");
    EXPECT_EQ(nav.depth(), 1);
    say.route(RouteKind::Push, "PresenterLogin");
    say.route(RouteKind::PopToOrReplaceAll, "PresenterOther");  // not there: the only screen
    EXPECT_EQ(nav.depth(), 1);
    EXPECT_EQ(nav.topName(), "PresenterOther");
}

TEST(Presenter, NoticesBecomeToastsAndTheOverlayIsToldBack) {
    Window w;
    auto &say = Announcer::instance();
    auto &overlay = Overlay::instance();
    say.error("refused", 4000);
    EXPECT_EQ(overlay.kind(), Overlay::Kind::Error);
    EXPECT_EQ(overlay.text(), "refused");
    say.dismissNotice();
    EXPECT_EQ(overlay.kind(), Overlay::Kind::None);
    // A screen's own toast and the overlay's expiry reach the logic's idea of the notice.
    const quint64 before = say.serial();
    overlay.showBusy("working");
    EXPECT_EQ(say.currentKind(), NoticeKind::Busy);
    EXPECT_EQ(say.currentText(), "working");
    EXPECT_NE(say.serial(), before);
    overlay.showInfo("short", 100);
    EXPECT_TRUE(pmtest::waitFor([&] { return say.currentKind() == NoticeKind::None; }, 3000));
}

TEST(Presenter, WindowLoadingAndClipboardRequests) {
    Window w;
    auto &say = Announcer::instance();
    QWidget *window = Navigator::instance().host()->window();
    window->hide();
    say.window(WindowRequest::Show);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(pmtest::waitFor([&] { return QApplication::activeWindow() == window; }));
    say.window(WindowRequest::Close);
    EXPECT_FALSE(window->isVisible());

    auto &stack = LoadingDialogStack::instance();
    const int open = stack.count();
    say.openLoading("import");
    EXPECT_EQ(stack.count(), open + 1);
    say.closeLoading();
    EXPECT_EQ(stack.count(), open);

    say.copyText("export http_proxy=http://127.0.0.1:7890");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "export http_proxy=http://127.0.0.1:7890");
}

}  // namespace

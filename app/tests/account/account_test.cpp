// The account screens and their form controls, driven through their widgets against the real
// panel service and the stand-in panel. Tests run in the order written: the last one signs in.
#include "account_world.h"
#include "foundation/preferences.h"

#include "foundation/service_registry.h"
#include "screen/account/forget_password.h"
#include "screen/account/login_page.h"
#include "screen/account/signup.h"
#include "screen/my_home_page.h"
#include "screen/screen_frame.h"
#include "screen/widgets/form_controls.h"
#include "screen/widgets/lottie_widget.h"
#include "service/v2board_service.h"
#include "gui_support.h"
#include "test_support.h"
#include "translation/clash_translation.h"
#include "tray/app_tray.h"
#include "ui/navigator.h"
#include "ui/overlay.h"
#include "ui/unavailable_screen.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace accounttest;

namespace {

// Pushes the route `name` and returns the screen inside its frame.
template <class T>
T *open(const char *name) {
    world();
    Navigator::instance().pushNamed(QString::fromLatin1(name));
    QApplication::processEvents();
    auto *frame = qobject_cast<ScreenFrame *>(Navigator::instance().top());
    EXPECT_NE(frame, nullptr) << name << " is not framed";
    T *screen = frame ? qobject_cast<T *>(frame->screen()) : nullptr;
    EXPECT_NE(screen, nullptr) << name;
    return screen;
}

void backToRoot() {
    while (Navigator::instance().depth() > 1) Navigator::instance().pop();
    QApplication::processEvents();
    Overlay::instance().dismiss();
}

void tap(QAbstractButton *b) {
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, b->rect().center());
}

void type(FormTextField *field, const QString &text) {
    field->edit()->clear();
    QTest::keyClicks(field->edit(), text);
}

// Lets the screens the navigator dropped go, as the event loop would.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

int liveMainViews() {
    flushDeletes();
    int n = 0;
    for (QWidget *w : QApplication::allWidgets()) n += qobject_cast<MyHomePage *>(w) != nullptr;
    return n;
}

int liveOf(const char *className) {
    flushDeletes();
    int n = 0;
    for (QWidget *w : QApplication::allWidgets()) n += QString::fromLatin1(w->metaObject()->className()) == className;
    return n;
}

// Sets the panel's guest settings and waits until the service holds them.
void setEmailVerify(int on) {
    control("POST", "/__control/config", Json{{"set", Json{{"is_email_verify", on}}}});
    // The world's panel fails the first two fetches of the settings; each test may run alone.
    for (int i = 0; i < 3; ++i) {
        run(world().v2->getGuestCommConfig());
        const GuestCommConfigEntity config = world().v2->guestCommConfig();
        const qint64 *now = config.isEmailVerify.ifSet();
        if (now && *now == on) return;
    }
    FAIL() << "the panel's guest settings did not arrive";
}

}  // namespace

TEST(FormControls, PasswordToggleKeepsTextAndInputMethodsNeverLearnIt) {
    MyPasswordTextField field("Password", true);
    field.show();
    QTest::keyClicks(field.edit(), "s3cret pw");
    const Qt::InputMethodHints secret = Qt::ImhSensitiveData | Qt::ImhHiddenText | Qt::ImhNoPredictiveText;
    EXPECT_EQ(field.edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field.edit()->inputMethodHints() & secret, secret);
    field.toggle()->trigger();
    EXPECT_FALSE(field.obscureText());
    EXPECT_EQ(field.edit()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(field.edit()->inputMethodHints() & secret, secret) << "shown, it is still a password";
    field.toggle()->trigger();
    EXPECT_TRUE(field.obscureText());
    EXPECT_EQ(field.edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field.text(), "s3cret pw");
}

TEST(FormControls, HideTextFlagIsHonouredAndAPassingFieldShowsNoMessage) {
    MyTextField hidden("Hint", true, [](const QString &) { return std::optional<QString>(); });
    MyTextField clear("Hint", false,
                      [](const QString &t) { return t.isEmpty() ? std::optional<QString>("needed") : std::nullopt; });
    EXPECT_EQ(hidden.edit()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(hidden.edit()->inputMethodHints() & Qt::ImhSensitiveData);
    EXPECT_EQ(clear.edit()->echoMode(), QLineEdit::Normal);
    FormKey form;
    form.add(&hidden);
    form.add(&clear);
    EXPECT_FALSE(form.validate());
    EXPECT_EQ(clear.message(), "needed");
    EXPECT_TRUE(hidden.messageLabel()->isHidden()) << "no message takes no space";
    clear.setText("x");
    EXPECT_EQ(clear.message(), "needed") << "typing alone does not re-validate";
    EXPECT_TRUE(form.validate());
    EXPECT_TRUE(clear.messageLabel()->isHidden());
}

TEST(FormControls, ABusyButtonTakesNoTap) {
    int taps = 0;
    MyButtonAgree button("Go", [&] { ++taps; });
    button.resize(200, 50);
    button.show();
    tap(&button);
    tap(&button);
    EXPECT_EQ(taps, 2);
    button.setBusy(true);
    tap(&button);
    EXPECT_EQ(taps, 2);
    button.setBusy(false);
    tap(&button);
    EXPECT_EQ(taps, 3);
}

TEST(Account, SignUpWithoutTheGuestSettingsFetchesThemAndRedrawsWhenTheyCome) {
    world();
    ASSERT_FALSE(world().v2->guestCommConfig().isEmailVerify.isSet()) << "the first fetch was to fail";
    auto *signup = open<Signup>("Signup");
    ASSERT_TRUE(signup);
    // Whether a code is needed is unknown: nothing can be sent, and the screen says it is loading.
    EXPECT_FALSE(signup->showsCodeRow());
    EXPECT_FALSE(signup->submitButton()->isEnabled());
    EXPECT_TRUE(signup->description()->text().startsWith(tr_("Loading")));
    // Its own fetch fails too: it says so and offers another try.
    auto *retry = signup->findChild<QPushButton *>("signupRetry");
    ASSERT_TRUE(pmtest::waitFor([&] { return !retry->isHidden(); }));
    EXPECT_EQ(signup->description()->text(), tr_("The sign-up settings could not be loaded."));
    EXPECT_FALSE(signup->submitButton()->isEnabled());
    tap(retry);
    ASSERT_TRUE(pmtest::waitFor([&] { return signup->submitButton()->isEnabled(); }));
    EXPECT_TRUE(signup->showsCodeRow()) << "the stand-in panel asks for a code";
    EXPECT_TRUE(retry->isHidden());
    EXPECT_FALSE(signup->description()->text().isEmpty());
    EXPECT_EQ(signup->description()->text(), world().v2->guestCommConfig().appDescription.value());
    backToRoot();
}

TEST(Account, EmptyFormsShowEveryMessageAtOnceAndSendNothing) {
    world();
    setEmailVerify(1);
    clearRequests();
    {
        auto *login = open<LoginPage>("LoginPage");
        ASSERT_TRUE(login);
        EXPECT_TRUE(login->animation()->isLoaded());
        tap(login->submitButton());
        EXPECT_EQ(login->emailField()->message(), "Please enter a valid email address");
        EXPECT_EQ(login->passwordField()->message(), "请填写此字段");
        type(login->passwordField(), "        ");  // blanks are a password here
        tap(login->submitButton());
        EXPECT_EQ(login->passwordField()->message(), "");
    }
    {
        auto *signup = open<Signup>("Signup");
        ASSERT_TRUE(signup);
        EXPECT_TRUE(signup->animation()->isLoaded());
        tap(signup->submitButton());
        EXPECT_EQ(signup->emailField()->message(), "请输入有效的Email");
        EXPECT_EQ(signup->codeField()->message(), "请输入邮箱验证码");
        EXPECT_EQ(signup->passwordField()->message(), tr_("The password length must be no less than 8."));
    }
    {
        auto *reset = open<ForgetPassword>("ForgetPassword");
        ASSERT_TRUE(reset);
        tap(reset->submitButton());
        EXPECT_EQ(reset->emailField()->message(), "请输入有效的Email");
        EXPECT_EQ(reset->codeField()->message(), "请输入邮箱验证码");
        EXPECT_EQ(reset->passwordField()->message(), "长度不小于8");
    }
    QApplication::processEvents();
    EXPECT_EQ(
        requestsTo("passport/auth/login") + requestsTo("passport/auth/register") + requestsTo("passport/auth/forget"),
        0);
    backToRoot();
}

TEST(Account, EmailRuleTable) {
    auto *login = open<LoginPage>("LoginPage");
    ASSERT_TRUE(login);
    const struct {
        const char *email;
        bool valid;
    } cases[] = {
        {"", false},
        {"user", false},
        {"user@host", false},  // no dot after the at-sign
        {"user@host.", false},
        {"@host.example", false},
        {"a b@host.example", false},
        {"user@host.example ", false},  // not trimmed
        {"user@@host.example", false},
        {"user@host.example", true},
        {"first.last-x_y@mail.host-1.example", true},
        {"u@h.io", true},
    };
    for (const auto &c : cases) {
        type(login->emailField(), QString::fromLatin1(c.email));
        login->form().validate();
        EXPECT_EQ(login->emailField()->message().isEmpty(), c.valid) << '"' << c.email << '"';
    }
    backToRoot();
}

TEST(Account, PasswordOfSevenFailsAndEightPasses) {
    setEmailVerify(1);
    auto *signup = open<Signup>("Signup");
    auto *reset = open<ForgetPassword>("ForgetPassword");
    ASSERT_TRUE(signup && reset);
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 code units
    const struct {
        QString password;
        bool valid;
    } cases[] = {
        {"1234567", false},
        {"12345678", true},
        {"       ", false},
        {"        ", true},
        {smile + smile + smile + "1", false},
        {smile + smile + smile + "12", true},
    };
    for (const auto &c : cases) {
        signup->passwordField()->setText(c.password);
        reset->passwordField()->setText(c.password);
        signup->form().validate();
        reset->form().validate();
        EXPECT_EQ(signup->passwordField()->message().isEmpty(), c.valid) << c.password.toStdString();
        EXPECT_EQ(reset->passwordField()->message().isEmpty(), c.valid) << c.password.toStdString();
    }
    backToRoot();
}

TEST(Account, TheCodeRowFollowsTheGuestSettingsAndRedrawsWhenTheyArrive) {
    setEmailVerify(0);
    clearRequests();
    auto *signup = open<Signup>("Signup");
    ASSERT_TRUE(signup);
    EXPECT_FALSE(signup->showsCodeRow());
    // A taken address: the panel refuses, so the client stays signed out for the tests after this.
    type(signup->emailField(), "demo@example.com");
    type(signup->passwordField(), "password8");
    tap(signup->submitButton());
    EXPECT_EQ(signup->codeField()->message(), "") << "a hidden field is not checked";
    ASSERT_TRUE(pmtest::waitFor([&] { return !signup->submitButton()->isBusy(); }));
    const Json sent = control("GET", "/__control/requests");
    ASSERT_TRUE(sent.is_array());
    std::string body;
    for (const Json &r : sent)
        if (r.value("path", std::string()).find("passport/auth/register") != std::string::npos)
            body = r.value("body", std::string());
    EXPECT_EQ(body, R"({"email":"demo@example.com","password":"password8","invite_code":null,"email_code":""})");

    // The settings change while the screen is up: it redraws with the code row, which now counts.
    setEmailVerify(1);
    EXPECT_TRUE(signup->showsCodeRow());
    clearRequests();
    tap(signup->submitButton());
    EXPECT_EQ(signup->codeField()->message(), "请输入邮箱验证码");
    QApplication::processEvents();
    EXPECT_EQ(requestsTo("passport/auth/register"), 0);
    backToRoot();
}

TEST(Account, SendCountsDownThePanelsResendLock) {
    setEmailVerify(1);
    control("DELETE", "/__control/codes");
    clearRequests();
    auto *signup = open<Signup>("Signup");
    ASSERT_TRUE(signup);
    type(signup->emailField(), "count.down@example.com");
    tap(signup->sendButton());
    EXPECT_FALSE(signup->sendButton()->isEnabled()) << "no second request while one runs";
    ASSERT_TRUE(pmtest::waitFor([&] { return signup->sendButton()->secondsLeft() > 0; }));
    EXPECT_LE(signup->sendButton()->secondsLeft(), account::SendCodeButton::kLockSeconds);
    EXPECT_FALSE(signup->sendButton()->isEnabled());
    EXPECT_TRUE(signup->sendButton()->text().contains(QString::number(signup->sendButton()->secondsLeft())));
    EXPECT_FALSE(codeFor("count.down@example.com").isEmpty());
    tap(signup->sendButton());
    QApplication::processEvents();
    EXPECT_EQ(requestsTo("passport/comm/sendEmailVerify"), 1);

    // The panel keeps the same lock: a second request within the minute is refused with its message.
    QList<QString> toasts;
    auto conn =
        QObject::connect(&Overlay::instance(), &Overlay::shown, [&](Overlay::Kind, const QString &t) { toasts << t; });
    run(world().v2->sendEmaiVerify("count.down@example.com"));
    QObject::disconnect(conn);
    EXPECT_TRUE(toasts.contains(QString::fromUtf8("验证码已发送，请过一会儿再请求"))) << toasts.join('|').toStdString();
    backToRoot();
}

TEST(Account, ASecondPressWhileARequestRunsSendsNothing) {
    setEmailVerify(1);
    clearRequests();
    auto *login = open<LoginPage>("LoginPage");
    ASSERT_TRUE(login);
    type(login->emailField(), "demo@example.com");
    type(login->passwordField(), "wrong-password");
    tap(login->submitButton());
    tap(login->submitButton());
    ASSERT_TRUE(pmtest::waitFor([&] { return !login->submitButton()->isBusy(); }));
    EXPECT_EQ(requestsTo("passport/auth/login"), 1);
    tap(login->submitButton());  // once it is answered, the next press goes out
    ASSERT_TRUE(pmtest::waitFor([&] { return !login->submitButton()->isBusy(); }));
    EXPECT_EQ(requestsTo("passport/auth/login"), 2);

    auto *signup = open<Signup>("Signup");
    type(signup->emailField(), "twice@example.com");
    type(signup->codeField(), "000000");
    type(signup->passwordField(), "password8");
    tap(signup->submitButton());
    tap(signup->submitButton());
    ASSERT_TRUE(pmtest::waitFor([&] { return !signup->submitButton()->isBusy(); }));
    EXPECT_EQ(requestsTo("passport/auth/register"), 1);

    auto *reset = open<ForgetPassword>("ForgetPassword");
    type(reset->emailField(), "demo@example.com");
    type(reset->codeField(), "000000");
    type(reset->passwordField(), "password8");
    tap(reset->submitButton());
    tap(reset->submitButton());
    ASSERT_TRUE(pmtest::waitFor([&] { return !reset->submitButton()->isBusy(); }));
    EXPECT_EQ(requestsTo("passport/auth/forget"), 1);
    EXPECT_FALSE(world().v2->isLogin());
    backToRoot();
}

TEST(Navigation, AScreenNothingRegisteredShowsNotAvailableWithAWayBack) {
    world();
    QStringList reported;
    Navigator::setMissingScreenHook([&](const QString &name) { reported << name; });
    const int before = Navigator::missingScreenCount();
    const int depth = Navigator::instance().depth();
    Navigator::instance().pushNamed("NoSuchScreen");
    pmtest::failOnMissingScreen();
    EXPECT_EQ(reported, QStringList{"NoSuchScreen"});
    EXPECT_EQ(Navigator::missingScreenCount(), before + 1);
    auto *page = Navigator::instance().top()->findChild<UnavailableScreen *>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->name(), "NoSuchScreen");
    EXPECT_EQ(page->findChild<QLabel *>("unavailableTitle")->text(), tr_("This page is not available yet"));
    tap(page->backButton());
    EXPECT_EQ(Navigator::instance().depth(), depth);
}

TEST(Navigation, EveryScreenTheProductNamesIsBuilt) {
    world();
    const int before = Navigator::missingScreenCount();
    const int depth = Navigator::instance().depth();
    for (const char *name : {"LoginPage", "Signup", "ForgetPassword", "Plans", "PlansPage", "Orders", "Servers",
                             "InvitationPage", "EventsPage", "KnowledgePage", "NoticesPage"}) {
        Navigator::instance().pushNamed(name);
        EXPECT_EQ(Navigator::instance().top()->findChild<UnavailableScreen *>(), nullptr) << name;
        Navigator::instance().pop();
    }
    EXPECT_EQ(Navigator::missingScreenCount(), before);
    EXPECT_EQ(Navigator::instance().depth(), depth);
}

TEST(Account, AResetLandsOnTheOneLoginScreenAndASignInLeavesOneMainWindow) {
    setEmailVerify(1);
    control("DELETE", "/__control/codes");
    auto *login = open<LoginPage>("LoginPage");
    ASSERT_TRUE(login);
    QWidget *loginFrame = Navigator::instance().top();
    const int depth = Navigator::instance().depth();
    tap(login->findChild<QPushButton *>("loginForgot"));
    ASSERT_EQ(Navigator::instance().topName(), "ForgetPassword");
    auto *reset = qobject_cast<ForgetPassword *>(qobject_cast<ScreenFrame *>(Navigator::instance().top())->screen());
    ASSERT_TRUE(reset);
    type(reset->emailField(), "demo@example.com");
    tap(reset->sendButton());
    ASSERT_TRUE(pmtest::waitFor([] { return !codeFor("demo@example.com").isEmpty(); }));
    type(reset->codeField(), codeFor("demo@example.com"));
    type(reset->passwordField(), "newpassword1");
    tap(reset->submitButton());
    ASSERT_TRUE(pmtest::waitFor([] { return Overlay::instance().text() == V2boardService::resetDoneNotice(); }));
    QApplication::processEvents();
    EXPECT_EQ(Navigator::instance().top(), loginFrame) << "the login screen it came from, not a new one";
    EXPECT_EQ(Navigator::instance().depth(), depth);
    EXPECT_EQ(login->emailField()->text(), "demo@example.com");
    EXPECT_EQ(login->passwordField()->text(), "");
    pmtest::waitFor([] { return liveOf("ForgetPassword") == 0; }, 2000);
    EXPECT_EQ(liveOf("ForgetPassword"), 0) << "the form with the new password is gone";
    EXPECT_EQ(liveOf("LoginPage"), 1);
    Overlay::instance().dismiss();

    // Signing in leaves one main window, the one that was there, hooked to the tray once.
    QWidget *mainView = Navigator::instance().host()->widget(0);
    const int trayListeners = AppTray::instance().listenerCount();  // the core service and the main view
    type(login->passwordField(), "newpassword1");
    tap(login->submitButton());
    ASSERT_TRUE(pmtest::waitFor([] { return world().v2->isLogin() && Navigator::instance().depth() == 1; }, 20000));
    pmtest::waitFor([] { return liveMainViews() == 1 && liveOf("LoginPage") == 0; }, 2000);
    EXPECT_EQ(Navigator::instance().topName(), "MyHomePage");
    EXPECT_EQ(Navigator::instance().top(), mainView);
    EXPECT_EQ(liveMainViews(), 1);
    EXPECT_EQ(liveOf("LoginPage"), 0);
    EXPECT_EQ(AppTray::instance().listenerCount(), trayListeners);
    EXPECT_TRUE(qobject_cast<MyHomePage *>(Navigator::instance().top())->showsTabs());
}

TEST(Account, TheLoginScreenFillsInTheAddressOfTheLastSignIn) {
    if (!world().v2->isLogin()) {
        auto *first = open<LoginPage>("LoginPage");
        ASSERT_TRUE(first);
        type(first->emailField(), "demo@example.com");
        type(first->passwordField(), "demo12345");
        tap(first->submitButton());
        ASSERT_TRUE(pmtest::waitFor([] { return world().v2->isLogin(); }, 20000));
        backToRoot();
    }
    // The address is stored as the session is, just after the sign-in is told.
    pmtest::waitFor([] { return !Preferences::instance().getString("email").isEmpty(); }, 5000);
    EXPECT_EQ(Preferences::instance().getString("email"), "demo@example.com");
    auto *login = open<LoginPage>("LoginPage");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->emailField()->text(), "demo@example.com");
    EXPECT_EQ(login->passwordField()->text(), "");
    backToRoot();
}

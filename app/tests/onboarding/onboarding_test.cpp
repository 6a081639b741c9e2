// The onboarding: its position tables and curves, and the screen driven through its buttons.

#include "test_support.h"

#include "screen/introduction_animation/intro_motion.h"
#include "screen/introduction_animation/introduction_animation_screen.h"
#include "ui/navigator.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

using namespace intro;

namespace {

struct ActionCase {
    double p;
    Act act;
    double target;
};

TEST(IntroTables, NextLeadsOnePageOnAndFromPageFourToSignUp) {
    const ActionCase cases[] = {
        {0.0, Act::MoveTo, 0.4},   {0.1, Act::MoveTo, 0.4}, {0.2, Act::MoveTo, 0.4}, {0.3, Act::MoveTo, 0.6},
        {0.4, Act::MoveTo, 0.6},   {0.5, Act::MoveTo, 0.8}, {0.6, Act::MoveTo, 0.8}, {0.7, Act::PushSignup, 0},
        {0.8, Act::PushSignup, 0}, {0.9, Act::Nothing, 0},  {1.0, Act::Nothing, 0},
    };
    for (const auto &c : cases) {
        const Action a = nextAction(c.p);
        EXPECT_EQ(a.act, c.act) << c.p;
        if (c.act == Act::MoveTo) {
            EXPECT_DOUBLE_EQ(a.target, c.target) << c.p;
            EXPECT_EQ(a.ms, int(std::lround(8000 * std::abs(c.target - c.p)))) << c.p;
        }
    }
}

TEST(IntroTables, BackLeadsOnePageBackAndSkipReachesPageFourInOnePointTwoSeconds) {
    const ActionCase cases[] = {
        {0.0, Act::MoveTo, 0.0}, {0.2, Act::MoveTo, 0.0}, {0.3, Act::MoveTo, 0.2},
        {0.4, Act::MoveTo, 0.2}, {0.5, Act::MoveTo, 0.4}, {0.6, Act::MoveTo, 0.4},
        {0.8, Act::MoveTo, 0.6}, {0.9, Act::MoveTo, 0.8}, {1.0, Act::MoveTo, 0.8},
    };
    for (const auto &c : cases) {
        const Action a = backAction(c.p);
        EXPECT_EQ(a.act, c.act) << c.p;
        EXPECT_NEAR(a.target, c.target, 1e-9) << c.p;
    }
    for (double p : {0.0, 0.2, 0.5, 0.8}) EXPECT_EQ(skipAction(p), (Action{Act::MoveTo, 0.8, 1200})) << p;
    EXPECT_EQ(startAction(0.0), (Action{Act::MoveTo, 0.2, 1600}));
    EXPECT_EQ(moveMs(0.2, 0.4), 1600);
}

TEST(IntroCurves, FastOutSlowInIsTheStandardCurve) {
    EXPECT_DOUBLE_EQ(fastOutSlowIn(0), 0);
    EXPECT_DOUBLE_EQ(fastOutSlowIn(1), 1);
    EXPECT_NEAR(fastOutSlowIn(0.5), 0.77556, 1e-5);  // the curve solved at x = 0.5 by hand
    EXPECT_NEAR(fastOutSlowIn(0.25), 0.23659, 1e-5);
    double last = 0;
    for (int i = 1; i <= 100; ++i) {
        const double v = fastOutSlowIn(i / 100.0);
        EXPECT_GE(v, last) << i;
        last = v;
    }
    EXPECT_DOUBLE_EQ(progress(0.1, 0.2, 0.4), 0);
    EXPECT_DOUBLE_EQ(progress(0.5, 0.2, 0.4), 1);
    EXPECT_NEAR(progress(0.3, 0.2, 0.4), fastOutSlowIn(0.5), 1e-12);
}

bool onScreen(QPointF o) { return std::abs(o.x()) < 1 - 1e-9 && std::abs(o.y()) < 1 - 1e-9; }

TEST(IntroCurves, AtEachRestingPositionExactlyItsPageIsInPlace) {
    const double rests[] = {0.0, 0.2, 0.4, 0.6, 0.8};
    for (int shown = 0; shown < 5; ++shown) {
        const double p = rests[shown];
        EXPECT_EQ(onScreen(splashOffset(p)), shown == 0) << p;
        if (shown == 0) { EXPECT_EQ(splashOffset(p), QPointF(0, 0)); }
        for (int page = 1; page <= 4; ++page) {
            EXPECT_EQ(onScreen(pageOffset(page, Part::Page, p)), page == shown) << p << " page " << page;
            if (page != shown) continue;
            for (Part part : {Part::Page, Part::Title, Part::Text, Part::Animation})
                EXPECT_EQ(pageOffset(page, part, p), QPointF(0, 0)) << p << " page " << page << " part " << int(part);
        }
    }
}

TEST(IntroCurves, ElementsTrailInAndLeadOutFasterThanTheirPage) {
    const double k = fastOutSlowIn(0.5);
    // Half way from page 1 to page 2.
    EXPECT_NEAR(pageOffset(1, Part::Page, 0.3).x(), -k, 1e-12);
    EXPECT_NEAR(pageOffset(1, Part::Text, 0.3).x(), -2 * k, 1e-12);
    EXPECT_NEAR(pageOffset(1, Part::Animation, 0.3).x(), -4 * k, 1e-12);
    EXPECT_EQ(pageOffset(1, Part::Title, 0.3), QPointF(0, 0));
    EXPECT_NEAR(pageOffset(2, Part::Page, 0.3).x(), 1 - k, 1e-12);
    EXPECT_NEAR(pageOffset(2, Part::Title, 0.3).x(), 2 * (1 - k), 1e-12);
    EXPECT_NEAR(pageOffset(2, Part::Animation, 0.3).x(), 4 * (1 - k), 1e-12);
    EXPECT_EQ(pageOffset(2, Part::Text, 0.3), QPointF(0, 0));
    // Page 1 comes up from below with its title dropping in from above.
    EXPECT_NEAR(pageOffset(1, Part::Page, 0.1).y(), 1 - k, 1e-12);
    EXPECT_NEAR(pageOffset(1, Part::Title, 0.1).y(), -2 * (1 - k), 1e-12);
    // Page 3 moves its text, page 4 its title and text.
    EXPECT_NEAR(pageOffset(3, Part::Text, 0.5).x(), 2 * (1 - k), 1e-12);
    EXPECT_EQ(pageOffset(3, Part::Title, 0.5), QPointF(0, 0));
    EXPECT_NEAR(pageOffset(4, Part::Title, 0.7).x(), 2 * (1 - k), 1e-12);
    EXPECT_NEAR(pageOffset(4, Part::Text, 0.7).x(), 2 * (1 - k), 1e-12);
}

TEST(IntroCurves, BarsDotsAndTheNextBox) {
    EXPECT_EQ(topBarOffset(0), QPointF(0, -1));
    EXPECT_EQ(topBarOffset(0.2), QPointF(0, 0));
    EXPECT_EQ(skipOffset(0.6), QPointF(0, 0));
    EXPECT_EQ(skipOffset(0.8), QPointF(2, 0));
    EXPECT_EQ(bottomClusterOffset(0), QPointF(0, 5));
    EXPECT_EQ(bottomClusterOffset(0.2), QPointF(0, 0));
    EXPECT_EQ(loginRowOffset(0.6), QPointF(0, 5));
    EXPECT_EQ(loginRowOffset(0.8), QPointF(0, 0));
    const struct {
        double p;
        int dot;
        bool visible;
    } dots[] = {
        {0.0, 0, false}, {0.19, 0, false}, {0.2, 0, true},   {0.29, 0, true}, {0.3, 1, true},
        {0.5, 2, true},  {0.6, 2, true},   {0.61, 2, false}, {0.7, 3, false}, {0.8, 3, false},
    };
    for (const auto &d : dots) {
        EXPECT_EQ(currentDot(d.p), d.dot) << d.p;
        EXPECT_EQ(indicatorVisible(d.p), d.visible) << d.p;
    }
    const NextButton before = nextButton(0.6), after = nextButton(0.8);
    EXPECT_DOUBLE_EQ(before.width, 58);
    EXPECT_DOUBLE_EQ(before.radius, 40);
    EXPECT_DOUBLE_EQ(before.spaceBelow, 38);
    EXPECT_FALSE(before.signUp);
    EXPECT_DOUBLE_EQ(after.width, 258);
    EXPECT_DOUBLE_EQ(after.radius, 8);
    EXPECT_DOUBLE_EQ(after.spaceBelow, 0);
    EXPECT_TRUE(after.signUp);
    // The content switches where the curve's progress passes 0.7.
    double p = 0.6;
    while (!nextButton(p).signUp) p += 0.001;
    EXPECT_NEAR(fastOutSlowIn((p - 0.6) / 0.2), 0.7, 0.01);
}

// ---- the screen --------------------------------------------------------------------------------

class IntroScreen : public ::testing::Test {
protected:
    void SetUp() override {
        Navigator &nav = Navigator::instance();
        nav.registerScreen("Signup", [] {
            auto *l = new QLabel("signup");
            l->setObjectName("SignupStandIn");
            return l;
        });
        nav.registerScreen("LoginPage", [] {
            auto *l = new QLabel("login");
            l->setObjectName("LoginStandIn");
            return l;
        });
        nav.registerScreen("Intro", [this] { return screen = new IntroductionAnimationScreen; });
        nav.host()->resize(700, 800);
        nav.replaceAllNamed("Intro");
        nav.host()->show();
    }
    QPushButton *button(const char *name) { return screen->findChild<QPushButton *>(name); }
    void click(const char *name) {
        QPushButton *b = button(name);
        ASSERT_NE(b, nullptr) << name;
        ASSERT_TRUE(b->isVisible()) << name;
        b->click();
    }
    bool settlesAt(double p) {
        return pmtest::waitFor([&] { return !screen->controller()->isMoving(); }, 10000) &&
               std::abs(screen->controller()->position() - p) < 1e-9;
    }
    IntroductionAnimationScreen *screen = nullptr;
};

TEST_F(IntroScreen, StartsAtTheSplashAndEveryButtonDoesWhatItsTableSays) {
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->controller()->position(), 0.0);
    for (const char *name : {"introStart", "introSkip", "introBack", "introNext", "introSignUp", "introLogin"})
        EXPECT_NE(button(name), nullptr) << name;
    click("introStart");
    EXPECT_TRUE(settlesAt(0.2));
    click("introNext");
    EXPECT_DOUBLE_EQ(screen->controller()->target(), 0.4);
    // A tap while moving is read at the position of the tap.
    screen->controller()->setPosition(0.3);
    click("introNext");
    EXPECT_DOUBLE_EQ(screen->controller()->target(), 0.6);
    screen->showAt(0.2);
    click("introBack");
    EXPECT_TRUE(settlesAt(0.0));
    EXPECT_EQ(screen->findChild<QWidget *>("SplashView")->geometry().topLeft(), QPoint(0, 0));
}

TEST_F(IntroScreen, SkipReachesPageFourWithoutSkipOrDotsAndBothSignUpsOpenSignUp) {
    screen->showAt(0.2);
    auto *cluster = screen->findChild<CenterNextButton *>("CenterNextButton");
    ASSERT_NE(cluster, nullptr);
    EXPECT_DOUBLE_EQ(cluster->indicatorOpacity(), 1);
    click("introSkip");
    EXPECT_EQ(screen->controller()->target(), 0.8);
    ASSERT_TRUE(settlesAt(0.8));
    cluster->settleNow();
    EXPECT_DOUBLE_EQ(cluster->indicatorOpacity(), 0);
    const QRect skip = button("introSkip")->geometry();
    EXPECT_GE(skip.left(), screen->width()) << "the skip button has left to the right";
    EXPECT_TRUE(button("introSignUp")->isVisible());
    const QRect login = button("introLogin")->parentWidget()->geometry();
    EXPECT_TRUE(QRect(QPoint(0, 0), cluster->size()).contains(login));

    Navigator &nav = Navigator::instance();
    click("introSignUp");
    EXPECT_EQ(nav.topName(), "Signup");
    nav.pop();
    EXPECT_EQ(nav.top(), screen) << "the onboarding waits beneath, unchanged";
    EXPECT_DOUBLE_EQ(screen->controller()->position(), 0.8);
    click("introNext");
    EXPECT_EQ(nav.topName(), "Signup");
    nav.pop();
    click("introLogin");
    EXPECT_EQ(nav.topName(), "LoginPage");
    nav.pop();
}

}  // namespace

#pragma once
// The signed-out place: a splash page, four pages that slide in and out and the way to sign up or
// log in. One position (0..1) held by IntroController drives every part; see intro_motion.h.

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>

class LottieWidget;
class QLabel;
class QPushButton;
class QVariantAnimation;

class IntroController : public QObject {
    Q_OBJECT
public:
    explicit IntroController(QObject *parent = nullptr);
    double position() const { return position_; }
    // Jumps there, stopping any move.
    void setPosition(double p);
    // Moves there linearly in `ms`, replacing any running move from the current position.
    void animateTo(double target, int ms);
    bool isMoving() const;
    double target() const { return target_; }

signals:
    void positionChanged(double p);

private:
    double position_ = 0;
    double target_ = 0;
    QVariantAnimation *move_;
};

// Colours of the onboarding in the current theme.
struct IntroPalette {
    QColor background, ink, onInk, dotOff, grey, text;
    static IntroPalette current();
};

// One part of the screen: placed over the whole screen area from the position.
class IntroPart : public QWidget {
    Q_OBJECT
public:
    IntroPart(IntroController *controller, QWidget *parent);
    virtual void place() = 0;
    virtual void restyle() {}

protected:
    IntroController *controller_;
    QSize area() const;
};

class SplashView : public IntroPart {
    Q_OBJECT
public:
    SplashView(IntroController *controller, QWidget *parent);
    void place() override;
    void restyle() override;
    QPushButton *startButton() const { return start_; }

private:
    LottieWidget *map_;
    QLabel *name_, *text_;
    QPushButton *start_;
};

// Pages 1..4: a title, a body text and an animation in the page's order.
class IntroPage : public IntroPart {
    Q_OBJECT
public:
    IntroPage(int page, const char *titleKey, const char *bodyKey, const QString &animation, bool titleFirst,
              int titlePx, IntroController *controller, QWidget *parent);
    void place() override;
    void restyle() override;
    QLabel *title() const { return title_; }
    QLabel *body() const { return body_; }
    LottieWidget *animation() const { return animation_; }

private:
    int page_;
    const char *titleKey_, *bodyKey_;
    bool titleFirst_;
    int titlePx_;
    QLabel *title_, *body_;
    LottieWidget *animation_;
};

class RelaxView : public IntroPage {
    Q_OBJECT
public:
    RelaxView(IntroController *controller, QWidget *parent);
};
class CareView : public IntroPage {
    Q_OBJECT
public:
    CareView(IntroController *controller, QWidget *parent);
};
class MoodDiaryVew : public IntroPage {
    Q_OBJECT
public:
    MoodDiaryVew(IntroController *controller, QWidget *parent);
};
class WelcomeView : public IntroPage {
    Q_OBJECT
public:
    WelcomeView(IntroController *controller, QWidget *parent);
};

class TopBackSkipView : public IntroPart {
    Q_OBJECT
public:
    TopBackSkipView(IntroController *controller, std::function<void()> onBackClick, std::function<void()> onSkipClick,
                    QWidget *parent);
    void place() override;
    void restyle() override;

private:
    QPushButton *back_, *skip_;
};

class PageIndicator;
class NextBox;

class CenterNextButton : public IntroPart {
    Q_OBJECT
public:
    CenterNextButton(IntroController *controller, std::function<void()> onNextClick, std::function<void()> onSignUp,
                     QWidget *parent);
    void place() override;
    void restyle() override;
    // Ends the short colour, fade and content transitions at once.
    void settleNow();
    double indicatorOpacity() const;
    QPushButton *nextButton() const;
    QPushButton *signUpButton() const;

private:
    PageIndicator *indicator_;
    NextBox *next_;
    QWidget *loginRow_;
    QLabel *already_;
    QPushButton *login_;
};

class IntroductionAnimationScreen : public QWidget {
    Q_OBJECT
public:
    explicit IntroductionAnimationScreen(QWidget *parent = nullptr);
    IntroController *controller() const { return controller_; }
    // Places the position and lets the short transitions end (screenshots, tests).
    void showAt(double p);

    void onNextClick();
    void onBackClick();
    void onSkipClick();
    void signUpClick();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void placeAll();
    void restyle();
    IntroController *controller_;
    std::array<IntroPart *, 7> parts_{};
    CenterNextButton *cluster_ = nullptr;
};

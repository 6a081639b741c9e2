#include "screen/introduction_animation/introduction_animation_screen.h"

#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/introduction_animation/intro_motion.h"
#include "screen/widgets/lottie_widget.h"
#include "screen/widgets/screen_style.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/navigator.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVariantAnimation>

using intro::Part;

// ---- controller --------------------------------------------------------------------------------

IntroController::IntroController(QObject *parent) : QObject(parent), move_(new QVariantAnimation(this)) {
    move_->setEasingCurve(QEasingCurve::Linear);
    connect(move_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        position_ = v.toDouble();
        emit positionChanged(position_);
    });
}

void IntroController::setPosition(double p) {
    move_->stop();
    position_ = target_ = p;
    emit positionChanged(p);
}

void IntroController::animateTo(double target, int ms) {
    move_->stop();
    target_ = target;
    if (ms <= 0) return setPosition(target);
    move_->setStartValue(position_);
    move_->setEndValue(target);
    move_->setDuration(ms);
    move_->start();
}

bool IntroController::isMoving() const { return move_->state() == QAbstractAnimation::Running; }

// ---- look --------------------------------------------------------------------------------------

IntroPalette IntroPalette::current() {
    const ThemeData::Onboarding &o = ThemeController::instance().current().onboarding;
    return {o.background, o.ink, o.onInk, o.dotOff, o.grey, o.text};
}

namespace {
QFont introFont(int px, int weight) {
    const ThemeData &t = ThemeController::instance().current();
    QFont f(t.fontFamily);
    f.setPixelSize(px);
    f.setWeight(QFont::Weight(weight));
    return f;
}

void colour(QWidget *w, const QColor &c) { w->setStyleSheet(sheets::clearText(c)); }

QPoint scaled(const QPointF &offset, const QSize &size) {
    return {qRound(offset.x() * size.width()), qRound(offset.y() * size.height())};
}

QPushButton *flatButton(const char *objectName, QWidget *parent) {
    auto *b = new QPushButton(parent);
    b->setObjectName(objectName);
    b->setCursor(Qt::PointingHandCursor);
    b->setFlat(true);
    return b;
}

// Short transitions of values towards targets (colours, fades): 480 ms, fast-out-slow-in.
class Settle : public QObject {
public:
    Settle(int n, QObject *parent, std::function<void()> changed)
        : QObject(parent),
          from_(n, 0),
          to_(n, 0),
          now_(n, 0),
          anim_(new QVariantAnimation(this)),
          changed_(std::move(changed)) {
        anim_->setStartValue(0.0);
        anim_->setEndValue(1.0);
        anim_->setDuration(intro::kImplicitMs);
        QObject::connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            const double k = intro::fastOutSlowIn(v.toDouble());
            for (size_t i = 0; i < now_.size(); ++i) now_[i] = from_[i] + (to_[i] - from_[i]) * k;
            changed_();
        });
    }
    void jump(const std::vector<double> &to) {
        anim_->stop();
        from_ = to_ = now_ = to;
        changed_();
    }
    void retarget(const std::vector<double> &to) {
        if (to == to_) return;
        from_ = now_;
        to_ = to;
        anim_->stop();
        anim_->start();
    }
    void finish() {
        if (anim_->state() == QAbstractAnimation::Running) jump(to_);
    }
    double at(size_t i) const { return now_[i]; }

private:
    std::vector<double> from_, to_, now_;
    QVariantAnimation *anim_;
    std::function<void()> changed_;
};
}  // namespace

// ---- parts -------------------------------------------------------------------------------------

IntroPart::IntroPart(IntroController *controller, QWidget *parent) : QWidget(parent), controller_(controller) {
    connect(controller, &IntroController::positionChanged, this, [this] { place(); });
}

QSize IntroPart::area() const { return parentWidget()->size(); }

SplashView::SplashView(IntroController *controller, QWidget *parent) : IntroPart(controller, parent) {
    setObjectName("SplashView");
    map_ = new LottieWidget(screens::asset("assets/images/animation_map.json"), this);
    name_ = new QLabel(this);
    name_->setAlignment(Qt::AlignCenter);
    text_ = new QLabel(fixedtext::tagline(), this);
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    start_ = flatButton("introStart", this);
    start_->setMinimumHeight(58);
}

void SplashView::restyle() {
    const IntroPalette c = IntroPalette::current();
    name_->setText(tr_("Tessamund"));
    name_->setFont(introFont(25, QFont::Bold));
    colour(name_, c.text);
    text_->setFont(introFont(15, QFont::Normal));
    colour(text_, c.grey);
    start_->setText(tr_("Let's begin"));
    start_->setFont(introFont(18, QFont::Normal));
    start_->setStyleSheet(sheets::introStart(c.ink, c.onInk, c.grey));
}

void SplashView::place() {
    const QSize a = area();
    setGeometry(QRect(scaled(intro::splashOffset(controller_->position()), a), a));
    const int w = a.width();
    int y = 0;
    const int mapH = qRound(a.height() * 0.6);
    map_->setGeometry(0, y, w, mapH);
    y += mapH;
    const int nameH = name_->sizeHint().height();
    name_->setGeometry(0, y, w, nameH);
    y += nameH + 8;
    const int textW = qMax(10, w - 128);
    const int textH = text_->heightForWidth(textW);
    text_->setGeometry(64, y, textW, textH);
    y += textH + 48;
    const QSize bs(start_->sizeHint().width(), 58);
    // Kept above the bottom edge; under the text when the window is too low for both.
    const int by = qMax(y, a.height() - 16 - bs.height());
    start_->setGeometry((w - bs.width()) / 2, by, bs.width(), bs.height());
}

IntroPage::IntroPage(int page, const char *titleKey, const char *bodyKey, const QString &animation, bool titleFirst,
                     int titlePx, IntroController *controller, QWidget *parent)
    : IntroPart(controller, parent),
      page_(page),
      titleKey_(titleKey),
      bodyKey_(bodyKey),
      titleFirst_(titleFirst),
      titlePx_(titlePx) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    title_ = new QLabel(this);
    title_->setAlignment(Qt::AlignCenter);
    body_ = new QLabel(this);
    body_->setAlignment(Qt::AlignCenter);
    body_->setWordWrap(true);
    animation_ = new LottieWidget(screens::asset(animation), this);
}

void IntroPage::restyle() {
    const IntroPalette c = IntroPalette::current();
    title_->setText(tr_(titleKey_));
    title_->setFont(introFont(titlePx_, QFont::Bold));
    colour(title_, c.text);
    body_->setText(tr_(bodyKey_));
    body_->setFont(introFont(15, QFont::Normal));
    colour(body_, c.grey);
}

void IntroPage::place() {
    const QSize a = area();
    const double p = controller_->position();
    setGeometry(QRect(scaled(intro::pageOffset(page_, Part::Page, p), a), a));
    // Off screen on both sides: nothing to lay out or animate.
    const bool onScreen = geometry().intersects(QRect(QPoint(0, 0), a));
    setVisible(onScreen);
    if (!onScreen) return;
    const int w = a.width();
    const QSize titleS(w, title_->sizeHint().height());
    const int bodyW = qMax(10, w - 128);
    const QSize bodyS(bodyW, body_->heightForWidth(bodyW));
    const QSize animS(qMin(350, w), 250);
    const int gap = 16;
    const int total = titleS.height() + bodyS.height() + animS.height() + 2 * gap;
    int y = qMax(0, (a.height() - 100 - total) / 2);
    auto put = [&](QWidget *wdg, Part part, QSize s) {
        QRect r(QPoint((w - s.width()) / 2, y), s);
        r.translate(scaled(intro::pageOffset(page_, part, p), s));
        wdg->setGeometry(r);
        y += s.height() + gap;
    };
    if (titleFirst_) {
        put(title_, Part::Title, titleS);
        put(body_, Part::Text, bodyS);
        put(animation_, Part::Animation, animS);
    } else {
        put(animation_, Part::Animation, animS);
        put(title_, Part::Title, titleS);
        put(body_, Part::Text, bodyS);
    }
}

RelaxView::RelaxView(IntroController *c, QWidget *parent)
    : IntroPage(1, "Secure",
                "You can encrypt more of the data leaving your phone to prevent anyone from snooping on you.",
                "assets/introduction_animation/animation_secure.json", true, 26, c, parent) {
    setObjectName("RelaxView");
}
CareView::CareView(IntroController *c, QWidget *parent)
    : IntroPage(
          2, "Fast",
          "Distributed globally, the nodes servers can accelerate your network while you use certain online services.",
          "assets/introduction_animation/animation_fast.json", false, 26, c, parent) {
    setObjectName("CareView");
}
MoodDiaryVew::MoodDiaryVew(IntroController *c, QWidget *parent)
    : IntroPage(3, "open",
                "Freedom to connect to the internet, aiding you in accessing more applications without barriers.",
                "assets/introduction_animation/animation_apps.json", true, 26, c, parent) {
    setObjectName("MoodDiaryVew");
}
WelcomeView::WelcomeView(IntroController *c, QWidget *parent)
    : IntroPage(4, "Usable",
                "One-click setup for a safer and more private internet. Install now to experience a more private "
                "internet – it's that simple.",
                "assets/introduction_animation/animation_easy.json", false, 25, c, parent) {
    setObjectName("WelcomeView");
}

TopBackSkipView::TopBackSkipView(IntroController *controller, std::function<void()> onBackClick,
                                 std::function<void()> onSkipClick, QWidget *parent)
    : IntroPart(controller, parent) {
    setObjectName("TopBackSkipView");
    back_ = flatButton("introBack", this);
    skip_ = flatButton("introSkip", this);
    for (QPushButton *b : {back_, skip_}) {
        b->setFixedSize(48, 48);
        b->setIconSize(QSize(24, 24));
    }
    back_->setToolTip(QStringLiteral("Back"));
    skip_->setToolTip(QStringLiteral("Skip"));
    back_->setAccessibleName(QStringLiteral("Back"));
    skip_->setAccessibleName(QStringLiteral("Skip"));
    connect(back_, &QPushButton::clicked, this, std::move(onBackClick));
    connect(skip_, &QPushButton::clicked, this, std::move(onSkipClick));
}

void TopBackSkipView::restyle() {
    const IntroPalette c = IntroPalette::current();
    const qreal dpr = devicePixelRatioF();
    back_->setIcon(QIcon(screens::svgPixmap("assets/icons/back_rounded.svg", 24, c.ink, dpr)));
    skip_->setIcon(QIcon(screens::svgPixmap("assets/icons/bicycle.svg", 24, c.ink, dpr)));
    for (QPushButton *b : {back_, skip_}) b->setStyleSheet(sheets::introIconButton(c.ink));
}

void TopBackSkipView::place() {
    const QSize a = area();
    const double p = controller_->position();
    const QSize bar(a.width(), 58);
    setGeometry(QRect(scaled(intro::topBarOffset(p), bar), bar));
    back_->move(8, 5);
    QRect s(QPoint(a.width() - 8 - 48, 5), QSize(48, 48));
    s.translate(scaled(intro::skipOffset(p), s.size()));
    skip_->setGeometry(s);
}

// The four dots.
class PageIndicator : public QWidget {
public:
    explicit PageIndicator(QWidget *parent) : QWidget(parent), settle_(5, this, [this] { update(); }) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(4 * 10 + 3 * 4, 10);
    }
    // Weights 0..3: how much each dot shows the current colour; 4: the opacity.
    std::vector<double> targets(double p) const {
        std::vector<double> t(5, 0);
        t[size_t(intro::currentDot(p))] = 1;
        t[4] = intro::indicatorVisible(p) ? 1 : 0;
        return t;
    }
    Settle settle_;

protected:
    void paintEvent(QPaintEvent *) override {
        if (settle_.at(4) <= 0.001) return;
        const IntroPalette c = IntroPalette::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(settle_.at(4));
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 4; ++i) {
            const double k = settle_.at(size_t(i));
            const QColor mix = QColor::fromRgbF(c.dotOff.redF() + (c.ink.redF() - c.dotOff.redF()) * k,
                                                c.dotOff.greenF() + (c.ink.greenF() - c.dotOff.greenF()) * k,
                                                c.dotOff.blueF() + (c.ink.blueF() - c.dotOff.blueF()) * k);
            p.setBrush(mix);
            p.drawEllipse(QRectF(i * 14, 0, 10, 10));
        }
    }
};

// The next box: an arrow, or "Sign Up" and an arrow, swapped by a vertical shared-axis transition.
class NextBox : public QPushButton {
public:
    explicit NextBox(QWidget *parent)
        : QPushButton(parent), settle_(1, this, [this] {
              syncSignUp();
              update();
          }) {
        setObjectName("introNext");
        setAccessibleName(QStringLiteral("Next"));  // its arrow and text are painted
        setCursor(Qt::PointingHandCursor);
        signUp_ = flatButton("introSignUp", this);
        signUp_->setAccessibleName(QStringLiteral("Sign Up"));
        signUp_->setStyleSheet(sheets::introPaintedButton());
    }
    void setShape(const intro::NextButton &shape) {
        shape_ = shape;
        settle_.retarget({shape.signUp ? 1.0 : 0.0});
        syncSignUp();
        update();
    }
    QPushButton *signUp() const { return signUp_; }
    Settle settle_;

protected:
    void paintEvent(QPaintEvent *) override {
        const IntroPalette c = IntroPalette::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath box;
        box.addRoundedRect(QRectF(rect()), shape_.radius, shape_.radius);
        p.fillPath(box, c.ink);
        p.setClipPath(box);
        const double k = settle_.at(0);  // 0 arrow .. 1 sign-up row
        const QPixmap arrow = screens::svgPixmap("assets/icons/arrow_forward.svg", 24, c.onInk, devicePixelRatioF());
        const int slide = height() * 3 / 10;
        // Outgoing content fades in the first half and rises; incoming fades in the second half from below.
        auto draw = [&](bool signUpRow, double shown, double dy) {
            if (shown <= 0) return;
            p.setOpacity(shown);
            if (!signUpRow) {
                p.drawPixmap(QPointF((width() - 24) / 2.0, (height() - 24) / 2.0 + dy), arrow);
                return;
            }
            p.setPen(c.onInk);
            p.setFont(introFont(18, QFont::Medium));
            const QRectF text(16, dy, width() - 16 - 24 - 16 - 8, height());
            p.drawText(text, Qt::AlignVCenter | Qt::AlignHCenter, tr_("SignUp"));
            p.drawPixmap(QPointF(width() - 16 - 24, (height() - 24) / 2.0 + dy), arrow);
        };
        draw(false, qBound(0.0, 1 - 2 * k, 1.0), -slide * k);
        draw(true, qBound(0.0, 2 * k - 1, 1.0), slide * (1 - k));
    }
    void resizeEvent(QResizeEvent *) override { syncSignUp(); }

private:
    void syncSignUp() {
        const bool on = settle_.at(0) > 0.5;
        signUp_->setGeometry(8, 0, qMax(0, width() - 16 - 24 - 16), height());
        signUp_->setVisible(on);
    }
    intro::NextButton shape_{58, 40, 38, false};
    QPushButton *signUp_;
};

CenterNextButton::CenterNextButton(IntroController *controller, std::function<void()> onNextClick,
                                   std::function<void()> onSignUp, QWidget *parent)
    : IntroPart(controller, parent) {
    setObjectName("CenterNextButton");
    indicator_ = new PageIndicator(this);
    next_ = new NextBox(this);
    connect(next_, &QPushButton::clicked, this, std::move(onNextClick));
    connect(next_->signUp(), &QPushButton::clicked, this, std::move(onSignUp));
    loginRow_ = new QWidget(this);
    auto *row = new QHBoxLayout(loginRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    already_ = new QLabel(loginRow_);
    login_ = flatButton("introLogin", loginRow_);
    row->addWidget(already_);
    row->addWidget(login_);
    connect(login_, &QPushButton::clicked, this, [] { Navigator::instance().pushNamed("LoginPage"); });
    const double p = controller->position();
    indicator_->settle_.jump(indicator_->targets(p));
    next_->settle_.jump({intro::nextButton(p).signUp ? 1.0 : 0.0});
}

void CenterNextButton::restyle() {
    const IntroPalette c = IntroPalette::current();
    already_->setText(tr_("Already have an account?"));
    already_->setFont(introFont(14, QFont::Normal));
    colour(already_, c.grey);
    login_->setText(tr_("Login"));
    login_->setFont(introFont(16, QFont::Bold));
    login_->setStyleSheet(sheets::introTextButton(c.ink));
    indicator_->update();
    next_->update();
}

void CenterNextButton::place() {
    const QSize a = area();
    const double p = controller_->position();
    const intro::NextButton shape = intro::nextButton(p);
    const QSize rowS = loginRow_->sizeHint();
    // Top to bottom: dots, 16, the box, the space below it, the login row, 16 above the edge.
    const int h = 10 + 16 + 58 + qRound(shape.spaceBelow) + rowS.height() + 16;
    const QSize cluster(a.width(), h);
    setGeometry(QRect(QPoint(0, a.height() - h) + scaled(intro::bottomClusterOffset(p), cluster), cluster));
    indicator_->move((a.width() - indicator_->width()) / 2, 0);
    indicator_->settle_.retarget(indicator_->targets(p));
    const int bw = qRound(shape.width);
    next_->setGeometry((a.width() - bw) / 2, 26, bw, 58);
    next_->setShape(shape);
    QRect r(QPoint((a.width() - rowS.width()) / 2, 26 + 58 + qRound(shape.spaceBelow)), rowS);
    r.translate(scaled(intro::loginRowOffset(p), rowS));
    loginRow_->setGeometry(r);
}

void CenterNextButton::settleNow() {
    indicator_->settle_.finish();
    next_->settle_.finish();
}

double CenterNextButton::indicatorOpacity() const { return indicator_->settle_.at(4); }
QPushButton *CenterNextButton::nextButton() const { return next_; }
QPushButton *CenterNextButton::signUpButton() const { return next_->signUp(); }

// ---- screen ------------------------------------------------------------------------------------

IntroductionAnimationScreen::IntroductionAnimationScreen(QWidget *parent)
    : QWidget(parent), controller_(new IntroController(this)) {
    setObjectName("IntroductionAnimationScreen");
    auto *splash = new SplashView(controller_, this);
    connect(splash->startButton(), &QPushButton::clicked, this, [this] {
        const intro::Action a = intro::startAction(controller_->position());
        controller_->animateTo(a.target, a.ms);
    });
    cluster_ = new CenterNextButton(
        controller_, [this] { onNextClick(); }, [this] { signUpClick(); }, this);
    // Bottom to top.
    parts_ = {splash,
              new RelaxView(controller_, this),
              new CareView(controller_, this),
              new MoodDiaryVew(controller_, this),
              new WelcomeView(controller_, this),
              new TopBackSkipView(
                  controller_, [this] { onBackClick(); }, [this] { onSkipClick(); }, this),
              cluster_};
    for (IntroPart *part : parts_) part->raise();
    connect(&Localization::instance(), &Localization::localeChanged, this, &IntroductionAnimationScreen::restyle);
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, &IntroductionAnimationScreen::restyle);
    restyle();
}

void IntroductionAnimationScreen::restyle() {
    for (IntroPart *part : parts_) part->restyle();
    placeAll();
    update();
}

void IntroductionAnimationScreen::placeAll() {
    for (IntroPart *part : parts_) part->place();
}

void IntroductionAnimationScreen::showAt(double p) {
    controller_->setPosition(p);
    cluster_->settleNow();
}

namespace {
void run(IntroController *c, const intro::Action &a, const std::function<void()> &signUp) {
    if (a.act == intro::Act::MoveTo) c->animateTo(a.target, a.ms);
    else if (a.act == intro::Act::PushSignup) signUp();
}
}  // namespace

void IntroductionAnimationScreen::onNextClick() {
    run(controller_, intro::nextAction(controller_->position()), [this] { signUpClick(); });
}
void IntroductionAnimationScreen::onBackClick() { run(controller_, intro::backAction(controller_->position()), {}); }
void IntroductionAnimationScreen::onSkipClick() { run(controller_, intro::skipAction(controller_->position()), {}); }
void IntroductionAnimationScreen::signUpClick() { Navigator::instance().pushNamed("Signup"); }

void IntroductionAnimationScreen::paintEvent(QPaintEvent *) {
    QPainter(this).fillRect(rect(), IntroPalette::current().background);
}

void IntroductionAnimationScreen::resizeEvent(QResizeEvent *) { placeAll(); }

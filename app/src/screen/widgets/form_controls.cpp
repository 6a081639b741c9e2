#include "screen/widgets/form_controls.h"

#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/widgets/screen_style.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

namespace {
constexpr QRgb kGrey500 = screens::colors::kMuted;
constexpr QRgb kAgreeGreen = screens::colors::kAgree;

// What input methods must know of a password: keep it out of their memory and suggestions.
constexpr Qt::InputMethodHints kSecretHints = Qt::ImhSensitiveData | Qt::ImhHiddenText | Qt::ImhNoPredictiveText;
}  // namespace

FormTextField::FormTextField(const QString &hint, FieldValidator validator, FieldChanged onChanged, QWidget *parent)
    : QWidget(parent), validator_(std::move(validator)) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    edit_ = new QLineEdit(this);
    edit_->setPlaceholderText(hint);
    edit_->setMinimumHeight(48);
    message_ = new QLabel(this);
    message_->setObjectName("fieldMessage");
    message_->setWordWrap(true);
    message_->hide();  // no message takes no space
    col->addWidget(edit_);
    col->addWidget(message_);
    if (onChanged) connect(edit_, &QLineEdit::textEdited, this, [onChanged](const QString &t) { onChanged(t); });
    restyle();
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, [this] { restyle(); });
}

QString FormTextField::text() const { return edit_->text(); }
void FormTextField::setText(const QString &text) { edit_->setText(text); }
QString FormTextField::message() const { return message_->isHidden() ? QString() : message_->text(); }

bool FormTextField::validate() {
    const std::optional<QString> msg = validator_ ? validator_(edit_->text()) : std::nullopt;
    message_->setText(msg.value_or(QString()));
    message_->setVisible(msg.has_value());
    return !msg.has_value();
}

void FormTextField::restyle() {
    const ThemeData &t = ThemeController::instance().current();
    QFont f = t.primaryBodyLarge.font(AppTheme::resolvedFamily(t.fontFamily));
    f.setPixelSize(16);
    edit_->setFont(f);
    QPalette pal = edit_->palette();
    pal.setColor(QPalette::PlaceholderText, QColor::fromRgba(kGrey500));
    pal.setColor(QPalette::Text, t.onSurface);
    edit_->setPalette(pal);
    edit_->setStyleSheet(sheets::formField());
    message_->setStyleSheet(sheets::fieldMessage());
}

MyTextField::MyTextField(const QString &hint, bool obscureText, FieldValidator validator, FieldChanged onChanged,
                         QWidget *parent)
    : FormTextField(hint, std::move(validator), std::move(onChanged), parent) {
    if (obscureText) {
        edit()->setEchoMode(QLineEdit::Password);
        edit()->setInputMethodHints(edit()->inputMethodHints() | kSecretHints);
    }
}

MyPasswordTextField::MyPasswordTextField(const QString &hint, bool obscureText, FieldChanged onChanged,
                                         FieldValidator validator, QWidget *parent)
    : FormTextField(hint, std::move(validator), std::move(onChanged), parent), obscureText_(obscureText) {
    toggle_ = edit()->addAction(QIcon(), QLineEdit::TrailingPosition);
    toggle_->setObjectName("passwordToggle");
    connect(toggle_, &QAction::triggered, this, [this] { setObscureText(!obscureText_); });
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, [this] { applyObscure(); });
    applyObscure();
}

void MyPasswordTextField::setObscureText(bool on) {
    obscureText_ = on;
    applyObscure();
}

void MyPasswordTextField::applyObscure() {
    edit()->setEchoMode(obscureText_ ? QLineEdit::Password : QLineEdit::Normal);
    // setEchoMode rewrites the hints; a password stays secret to input methods even when shown.
    edit()->setInputMethodHints(edit()->inputMethodHints() | kSecretHints);
    const QString icon = obscureText_ ? QStringLiteral("assets/icons/visibility_off.svg")
                                      : QStringLiteral("assets/icons/visibility.svg");
    toggle_->setIcon(QIcon(screens::svgPixmap(icon, 22, QColor::fromRgba(kGrey500), devicePixelRatioF())));
    toggle_->setToolTip(obscureText_ ? QStringLiteral("Show") : QStringLiteral("Hide"));
}

MyButtonAgree::MyButtonAgree(const QString &label, std::function<void()> onTap, QWidget *parent)
    : QPushButton(label, parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAutoDefault(false);
    if (onTap) connect(this, &QPushButton::clicked, this, [onTap] { onTap(); });
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, [this] { update(); });
}

QSize MyButtonAgree::sizeHint() const {
    const ThemeData &t = ThemeController::instance().current();
    const QFontMetrics fm(t.primaryTitleLarge.font(AppTheme::resolvedFamily(t.fontFamily)));
    return {fm.horizontalAdvance(text()) + 20, fm.height() + 20};
}

void MyButtonAgree::setBusy(bool on) {
    if (busy_ == on) return;
    busy_ = on;
    setEnabled(!on);
    if (on) {
        if (!spin_) {
            spin_ = new QTimer(this);
            spin_->setInterval(120);
            connect(spin_, &QTimer::timeout, this, [this] {
                phase_ = (phase_ + 1) % 12;
                update();
            });
        }
        spin_->start();
    } else if (spin_) {
        spin_->stop();
    }
    update();
}

void MyButtonAgree::busyWhile(QCoro::Task<> &&task) {
    setBusy(true);
    QCoro::connect(std::move(task), this, [this] { setBusy(false); });
}

void MyButtonAgree::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeData &t = ThemeController::instance().current();
    QColor fill = QColor::fromRgba(kAgreeGreen);
    if (busy_) fill.setAlphaF(0.6);
    else if (isDown()) fill = fill.darker(112);
    else if (underMouse()) fill = fill.lighter(106);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(path, fill);
    if (hasFocus()) {
        p.setPen(QPen(t.primary, 2));
        p.drawPath(path);
    }
    p.setFont(t.primaryTitleLarge.font(AppTheme::resolvedFamily(t.fontFamily)));
    // The theme's ink is white in the dark theme, unreadable on this green.
    const QColor label = QColor::fromRgba(screens::colors::kOnAgree);
    p.setPen(label);
    const QRect inner = rect().adjusted(10, 10, -10, -10);
    p.drawText(inner, Qt::AlignCenter, text());
    if (busy_) {
        // A small spinner after the label says the request is on its way.
        const QFontMetrics fm(p.font());
        const int r = 8;
        const QPointF c(inner.center().x() + fm.horizontalAdvance(text()) / 2.0 + 12 + r, inner.center().y() + 1);
        for (int i = 0; i < 12; ++i) {
            QColor dot = label;
            dot.setAlphaF(0.15 + 0.85 * (((i - phase_ + 12) % 12) / 11.0));
            p.setPen(Qt::NoPen);
            p.setBrush(dot);
            const qreal a = i * std::numbers::pi / 6;
            p.drawEllipse(c + QPointF(std::cos(a) * r, std::sin(a) * r), 1.6, 1.6);
        }
    }
}

bool FormKey::validate() {
    bool ok = true;
    for (const QPointer<FormTextField> &f : fields_) {
        if (!f || (root_ && !f->isVisibleTo(root_))) continue;
        ok = f->validate() && ok;  // every field shows its message, not only the first
    }
    return ok;
}

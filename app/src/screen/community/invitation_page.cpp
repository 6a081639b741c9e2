#include "screen/community/invitation_page.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/community/community_support.h"
#include "screen/widgets/screen_style.h"
#include "service/v2board_service.h"
#include "tools/customlaunch.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/overlay.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
QHBoxLayout *row(QWidget *card) {
    auto *r = new QHBoxLayout;
    r->setContentsMargins(16, 10, 12, 10);
    r->setSpacing(12);
    static_cast<QVBoxLayout *>(card->layout())->addLayout(r);
    return r;
}
}  // namespace

InvitationPage::InvitationPage(QWidget *parent) : PageScaffold("My Invitation", "InvitationPage", parent) {
    v2_ = ServiceRegistry::instance().find<V2boardService>();
    if (v2_) {
        connect(v2_, &V2boardService::inviteInfoChanged, this, &PageScaffold::rebuild);
        connect(v2_, &V2boardService::userInfoChanged, this, &PageScaffold::rebuild);
        connect(v2_, &V2boardService::userCommConfigChanged, this, &PageScaffold::rebuild);
        connect(v2_, &V2boardService::fetchStateChanged, this, [this](const QString &what) {
            if (what == V2boardService::kInvite) rebuild();
        });
    }
    rebuild();
}

void InvitationPage::buildBody(QVBoxLayout *col) {
    QWidget *b = body();
    const std::optional<InviteFetchEntityEntity> info = v2_ ? v2_->inviteInfo() : std::nullopt;
    if (!info) {
        const auto state = v2_ ? v2_->fetchState(V2boardService::kInvite) : V2boardService::FetchState::Failed;
        if (state == V2boardService::FetchState::Loading) {
            addLoading(col, fixedtext::loadingInvites());
            return;
        }
        const QString message = state == V2boardService::FetchState::Failed ? fixedtext::inviteLoadFailed() : QString();
        addRetry(col, message, fixedtext::reload(), "reloadInvite", [this] {
            if (v2_) startDetached(v2_->inviteFetch(), QStringLiteral("inviteFetch"));
        });
        return;
    }
    const ThemeData &t = ThemeController::instance().current();
    const qreal dpr = devicePixelRatioF();
    const UserCommConfigEntity config = v2_->userCommConfig();
    const std::optional<QString> currency =
        config.currency.isSet() ? std::optional<QString>(config.currency.value()) : std::nullopt;
    const UserInfoEntity user = v2_->userInfo();
    const std::optional<qint64> balance =
        user.commissionBalance.isSet() ? std::optional<qint64>(user.commissionBalance.value()) : std::nullopt;
    const QList<qint64> *stat = info->stat.ifSet();

    // 1. Introduction.
    auto *intro = new QWidget(b);
    auto *ir = new QHBoxLayout(intro);
    ir->setContentsMargins(16, 6, 16, 6);
    ir->setSpacing(16);
    auto *icon = new QLabel(intro);
    icon->setPixmap(community::icon("pattern", 28, QColor::fromRgba(screens::colors::kGood), dpr));
    ir->addWidget(icon, 0, Qt::AlignTop);
    auto *it = new QVBoxLayout;
    it->addWidget(label(fixedtext::joinPartners(), intro));
    auto *sub = label(fixedtext::partnerIntro(), intro, true, 13);
    sub->setWordWrap(true);
    it->addWidget(sub);
    ir->addLayout(it, 1);
    col->addWidget(intro);

    // 2. Commission.
    QWidget *commission = card(b);
    new QVBoxLayout(commission);
    commission->layout()->setContentsMargins(0, 0, 0, 0);
    QHBoxLayout *cr = row(commission);
    cr->addWidget(label(fixedtext::commissionNow(), commission));
    cr->addStretch(1);
    auto *current = label(community::commissionText(balance, currency), commission);
    current->setObjectName("currentCommission");
    cr->addWidget(current);
    col->addWidget(commission);

    // 3. Figures.
    QWidget *figures = card(b);
    new QVBoxLayout(figures);
    figures->layout()->setContentsMargins(0, 4, 0, 4);
    const auto whole = [](std::optional<qint64> v, const QString &unit) {
        return v ? QString::number(*v) + unit : community::kMissing;
    };
    const struct {
        const char *name;
        QString title;
        QString value;
    } rows[] = {
        {"statInvited", fixedtext::registeredUsers(), whole(community::statAt(stat, 0), fixedtext::people())},
        {"statRate", fixedtext::commissionRate(), whole(community::statAt(stat, 3), QStringLiteral("%"))},
        {"statPending", fixedtext::commissionPending(), community::money(community::statAt(stat, 2), currency)},
        {"statEarned", fixedtext::commissionTotal(), community::money(community::statAt(stat, 1), currency)},
    };
    for (const auto &r : rows) {
        QHBoxLayout *line = row(figures);
        line->addWidget(label(r.title, figures));
        line->addStretch(1);
        auto *v = label(r.value, figures);
        v->setObjectName(r.name);
        line->addWidget(v);
    }
    col->addWidget(figures);

    // 4. Codes.
    QWidget *codes = card(b);
    new QVBoxLayout(codes);
    codes->layout()->setContentsMargins(0, 4, 0, 8);
    QHBoxLayout *hr = row(codes);
    hr->addWidget(label(fixedtext::inviteCodes(), codes));
    hr->addStretch(1);
    auto *create = textButton(fixedtext::makeInviteCode(), "createCode", codes);
    connect(create, &QPushButton::clicked, this, [this] {
        if (v2_) startDetached(v2_->createNewCode(), QStringLiteral("createNewCode"));
    });
    hr->addWidget(create);
    auto *list = new QScrollArea(codes);
    list->setObjectName("codeList");
    list->setFixedHeight(150);
    list->setFrameShape(QFrame::NoFrame);
    list->setWidgetResizable(true);
    list->setStyleSheet(sheets::clearScroll());
    auto *listBody = new QWidget;
    auto *lc = new QVBoxLayout(listBody);
    lc->setContentsMargins(0, 0, 0, 0);
    lc->setSpacing(0);
    const QList<InviteFetchEntityCodes> *all = info->codes.ifSet();
    for (const InviteFetchEntityCodes &c : all ? *all : QList<InviteFetchEntityCodes>{}) {
        const QString code = c.code.isSet() ? c.code.value() : QString();
        auto *line = new QHBoxLayout;
        line->setContentsMargins(16, 2, 12, 2);
        auto *cl = label(code, listBody);
        cl->setObjectName("code");
        cl->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->addWidget(cl);
        line->addStretch(1);
        auto *copy = textButton(fixedtext::tapToCopy(), "copyCode", listBody);
        copy->setProperty("code", code);
        connect(copy, &QPushButton::clicked, this, [this, code] { copyCode(code); });
        line->addWidget(copy);
        lc->addLayout(line);
    }
    lc->addStretch(1);
    list->setWidget(listBody);
    codes->layout()->addWidget(list);
    col->addWidget(codes);

    // 5. Withdrawals.
    QWidget *withdraw = card(b);
    auto *wl = new QVBoxLayout(withdraw);
    wl->setContentsMargins(8, 4, 8, 4);
    auto *wb = textButton(fixedtext::withdrawOnSite(), "withdraw", withdraw);
    connect(wb, &QPushButton::clicked, this, [this] { startDetached(openWithdraw(), QStringLiteral("openWithdraw")); });
    wl->addWidget(wb);
    col->addWidget(withdraw);
    col->addStretch(1);
    Q_UNUSED(t);
}

std::optional<QString> InvitationPage::inviteLink(const QString &code) const {
    const QString site = v2_ ? v2_->siteUrl().siteurl : QString();
    if (site.isEmpty()) return std::nullopt;
    return site + QStringLiteral("#/register?code=") + code;
}

void InvitationPage::copyCode(const QString &code) {
    const std::optional<QString> link = inviteLink(code);
    if (!link) {
        Overlay::instance().showError(noSiteNotice());
        return;
    }
    QGuiApplication::clipboard()->setText(*link);
    Overlay::instance().showSuccess(tr_("Success"));
}

QCoro::Task<> InvitationPage::openWithdraw() {
    QPointer<V2boardService> v2 = v2_;
    if (!v2) co_return;
    const std::optional<QString> url = co_await v2->quickUrl(QStringLiteral("invite"));
    if (url) co_await customLaunch(QUrl(*url));
}

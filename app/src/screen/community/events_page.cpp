#include "screen/community/events_page.h"

#include "foundation/app_settings.h"
#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/community/community_support.h"
#include "screen/widgets/message_dialog.h"
#include "screen/widgets/screen_style.h"
#include "service/v2board_service.h"
#include "tools/customlaunch.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/modal_barrier.h"
#include "ui/navigator.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

EventsPage::EventsPage(QWidget *parent) : PageScaffold("Earn Traffic and Time", "EventsPage", parent) {
    v2_ = ServiceRegistry::instance().find<V2boardService>();
    rebuild();
}

QString EventsPage::botLink(const QString &username) { return AppSettings::get().telegramLinkBase + username; }

void EventsPage::buildBody(QVBoxLayout *col) {
    QWidget *b = body();
    const ThemeData &t = ThemeController::instance().current();
    const qreal dpr = devicePixelRatioF();
    const struct {
        const char *name;
        const char *icon;
        QString title;
        QString subtitle;
        std::function<void()> tap;
    } entries[] = {
        {"inviteEntry", "pattern", fixedtext::inviteFriends(), fixedtext::inviteReward(),
         [] { Navigator::instance().pushNamed(QStringLiteral("InvitationPage")); }},
        {"telegramEntry", "telegram", fixedtext::bindTelegramBot(), fixedtext::bindReward(),
         [this] { _showBindTelegramDialog(); }},
        {"paidEntry", "house", fixedtext::becomeMember(), fixedtext::memberPerks(),
         [] { Navigator::instance().pushNamed(QStringLiteral("Plans")); }},
    };
    for (const auto &e : entries) {
        auto *c = static_cast<screens::Card *>(card(b));
        c->setObjectName(e.name);
        c->setClickable(true);
        c->setCursor(Qt::PointingHandCursor);
        auto *r = new QHBoxLayout(c);
        r->setContentsMargins(16, 12, 12, 12);
        r->setSpacing(16);
        auto *icon = new QLabel(c);
        icon->setPixmap(community::icon(e.icon, 28, QColor::fromRgba(screens::colors::kGood), dpr));
        r->addWidget(icon);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(label(e.title, c));
        auto *sub = label(e.subtitle, c, true, 13);
        sub->setWordWrap(true);
        texts->addWidget(sub);
        r->addLayout(texts, 1);
        auto *arrow = new QLabel(c);
        arrow->setPixmap(screens::svgPixmap("assets/icons/arrow_forward.svg", 22, t.icon, dpr));
        r->addWidget(arrow);
        connect(c, &screens::Card::clicked, this, e.tap);
        col->addWidget(c);
    }
    col->addStretch(1);
}

ModalBarrier *EventsPage::_showBindTelegramDialog() {
    QPointer<V2boardService> v2 = ServiceRegistry::instance().find<V2boardService>();
    QWidget *bodyHost = nullptr;
    QWidget *dialog = screens::dialogCard(fixedtext::bindSiteBot(), &bodyHost);
    auto *bl = new QVBoxLayout(bodyHost);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(10);
    auto *hint = new QLabel(fixedtext::copyCommandForBot(), bodyHost);
    hint->setObjectName("screenDialogBody");
    bl->addWidget(hint);
    // The command holds the subscription token: shown masked, copied whole.
    auto *command = new QPushButton(bodyHost);
    command->setObjectName("bindCommand");
    command->setCursor(Qt::PointingHandCursor);
    command->setStyleSheet(sheets::commandButton());
    bl->addWidget(command);

    auto *barrier = new ModalBarrier(modalHost(), dialog, /*dismissible=*/true);
    barrier->setObjectName("bindTelegramDialog");
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    auto *cancel = new QPushButton(fixedtext::cancel(), dialog);
    cancel->setObjectName("cancelBind");
    auto *go = new QPushButton(fixedtext::goBind(), dialog);
    go->setObjectName("goBind");
    for (QPushButton *p : {cancel, go}) {
        p->setAutoDefault(false);
        p->setCursor(Qt::PointingHandCursor);
        actions->addWidget(p);
    }
    static_cast<QVBoxLayout *>(dialog->layout())->addLayout(actions);

    // Shows what the service holds; a missing command or bot name disables its control and is
    // fetched.
    auto refresh = [v2, command, go] {
        const BindtelegramEntity bot = v2 ? v2->botInfo() : BindtelegramEntity{};
        const bool haveCommand = !bot.bind.isEmpty();
        command->setEnabled(haveCommand);
        command->setText(haveCommand ? community::maskBindCommand(bot.bind) : fixedtext::fetchingBindCommand());
        const bool haveBot = bot.username && !bot.username->isEmpty();
        go->setEnabled(haveBot);
    };
    refresh();
    if (v2) {
        QObject::connect(v2, &V2boardService::botInfoChanged, barrier, refresh);
        const BindtelegramEntity bot = v2->botInfo();
        if (bot.bind.isEmpty() && v2->fetchState(V2boardService::kSubscribe) != V2boardService::FetchState::Loading)
            startDetached(v2->getSubscribe(), QStringLiteral("getSubscribe"));
        if ((!bot.username || bot.username->isEmpty()) &&
            v2->fetchState(V2boardService::kBot) != V2boardService::FetchState::Loading)
            startDetached(v2->getBotInfo(), QStringLiteral("getBotInfo"));
    }
    QObject::connect(command, &QPushButton::clicked, barrier, [v2] {
        const QString bind = v2 ? v2->botInfo().bind : QString();
        if (bind.isEmpty()) return;
        QGuiApplication::clipboard()->setText(bind);
        community::showSnackBar(fixedtext::copied(), 4000);
    });
    QObject::connect(cancel, &QPushButton::clicked, barrier, &ModalBarrier::finish);
    QObject::connect(go, &QPushButton::clicked, barrier, [v2, barrier] {
        const std::optional<QString> name = v2 ? v2->botInfo().username : std::nullopt;
        if (!name || name->isEmpty()) return;
        startDetached(customLaunch(QUrl(botLink(*name))), QStringLiteral("customLaunch"));
        barrier->finish();
    });
    barrier->open();
    return barrier;
}

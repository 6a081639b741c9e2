// The user centre and the account-area screens against the stand-in panel: figures, invite links,
// the Telegram binding, notices, servers and the Telegram proxy link.
#include "gui_support.h"
#include "recorders.h"
#include "world_support.h"

#include "http/http_request.h"
#include "platform/launcher.h"
#include "tools/customlaunch.h"
#include "screen/community/community_support.h"
#include "screen/community/events_page.h"
#include "screen/community/invitation_page.h"
#include "screen/community/notices_pages.h"
#include "screen/community/servers.h"
#include "screen/page/user_center.h"
#include "screen/widgets/screen_style.h"
#include "tools/helper.h"
#include "screen/widgets/settings_list.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"
#include "ui/modal_barrier.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QPointer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QAbstractTextDocumentLayout>
#include <QDateTime>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

using namespace pmtest;

namespace {

class Community : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(panel.running());
        world = std::make_unique<ServiceWorld>(panel);
        svc = world->service;
        Launcher::setCurrent(std::make_unique<RecordingLauncher>(&opened));
        QGuiApplication::clipboard()->clear();
    }
    void TearDown() override {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<ModalBarrier *>(w)) w->deleteLater();
        for (QWidget *w : owned) delete w;
        world.reset();
        Launcher::setCurrent(nullptr);
    }
    void waitQuiet() { ServiceWorld::waitQuiet(); }
    void signIn() {
        world->signIn(panel, "demo@example.com", "demo12345");
        ASSERT_TRUE(svc->inviteInfo().has_value());
        panel.clearRequests();
        Overlay::instance().dismiss();
    }
    template <class T>
    T *show() {
        auto *w = new T;
        owned << w;
        w->resize(700, 760);
        w->show();
        QApplication::processEvents();
        return w;
    }
    static QString text(QWidget *root, const char *name) {
        auto *l = root->findChild<QLabel *>(name);
        return l ? l->text() : QStringLiteral("<none>");
    }
    static QStringList texts(QWidget *root, const char *name) {
        QStringList out;
        for (auto *l : root->findChildren<QLabel *>(name)) out << l->text();
        return out;
    }

    StartedPanel panel;
    std::unique_ptr<ServiceWorld> world;
    V2boardService *svc = nullptr;
    QList<QUrl> opened;
    QList<QWidget *> owned;
};

TEST(CommunityTexts, MoneyInHundredthsAndMissingValues) {
    using community::commissionText;
    using community::money;
    const QString cny = QStringLiteral("CNY");
    EXPECT_EQ(money(1234, cny), "12.34 CNY");
    EXPECT_EQ(money(5, cny), "0.05 CNY");
    EXPECT_EQ(money(0, cny), "0.00 CNY");
    EXPECT_EQ(money(std::nullopt, cny), "—");
    EXPECT_EQ(money(100, std::nullopt), "—");
    EXPECT_EQ(commissionText(0, cny), "0 CNY");
    EXPECT_EQ(commissionText(5, cny), "0.05 CNY");
    EXPECT_EQ(commissionText(std::nullopt, cny), "—");
    const QList<qint64> two{3, 1250};
    EXPECT_EQ(community::statAt(&two, 1), 1250);
    EXPECT_EQ(community::statAt(&two, 2), std::nullopt);
    EXPECT_EQ(community::statAt(nullptr, 0), std::nullopt);
}

TEST(CommunityTexts, AddressesAndMaskedCommand) {
    for (const char *base : {"https://site.example", "https://site.example/", "https://site.example//"})
        EXPECT_EQ(community::joinWithSlash(base, "#/knowledge"), "https://site.example/#/knowledge") << base;
    const QString command =
        "/bind https://panel.example:8443/api/v1/client/subscribe?token=0f3b6c8d9e2a4b5c6d7e8f9a0b1c2d3e";
    const QString shown = community::maskBindCommand(command);
    EXPECT_FALSE(shown.contains("0f3b6c8d9e2a4b5c6d7e8f9a")) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("/bind https://panel.example:8443/")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("2d3e")) << shown.toStdString();
    EXPECT_EQ(community::plainText("<p>a <b>bold</b> move</p><p>next<br/>line</p><img src=x onerror=y>"),
              "a bold move\nnext\nline");
}

TEST_F(Community, InvitationFiguresAreInCentsAndMissingOnesShowADash) {
    signIn();
    auto *page = show<InvitationPage>();
    EXPECT_EQ(text(page, "currentCommission"), "12.50 CNY");
    EXPECT_EQ(text(page, "statInvited"), "3人");
    EXPECT_EQ(text(page, "statRate"), "20%");
    EXPECT_EQ(text(page, "statPending"), "4.80 CNY");
    EXPECT_EQ(text(page, "statEarned"), "12.50 CNY");
    EXPECT_EQ(texts(page, "code"), QStringList{"dEmO1234"});

    // A short figure list and a configuration without currency: dashes, no crash.
    panel.fault(
        Json{{"path", "user/invite/fetch"}, {"kind", "body"}, {"body", R"({"data": {"codes": [], "stat": [7]}})"}});
    panel.fault(Json{{"path", "user/comm/config"}, {"kind", "body"}, {"body", R"({"data": {"is_telegram": 0}})"}});
    ASSERT_TRUE(run(svc->inviteFetch()));
    ASSERT_TRUE(run(svc->getUserCommConfig()));
    QApplication::processEvents();
    EXPECT_EQ(text(page, "statInvited"), "7人");
    for (const char *name : {"statRate", "statPending", "statEarned", "currentCommission"})
        EXPECT_EQ(text(page, name), "—") << name;
    EXPECT_TRUE(texts(page, "code").isEmpty());
    EXPECT_NE(page->findChild<QPushButton *>("createCode"), nullptr);  // still offered
}

TEST_F(Community, InvitationWithoutDataOffersReloadAndLoads) {
    ASSERT_TRUE(run(svc->getSiteUrl()));
    waitQuiet();
    auto *page = show<InvitationPage>();
    auto *reload = page->findChild<QPushButton *>("reloadInvite");
    ASSERT_NE(reload, nullptr);
    EXPECT_EQ(reload->text(), "重新加载");
    ASSERT_TRUE(run(svc->login("demo@example.com", "demo12345")));
    waitQuiet();
    EXPECT_EQ(text(page, "currentCommission"), "12.50 CNY");
}

TEST_F(Community, InviteCopyPutsTheLinkOnTheClipboardOrSaysThereIsNoAddress) {
    {
        ToastRecorder toasts;
        auto *page = show<InvitationPage>();  // no site discovery yet
        page->copyCode("abc");
        EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
        EXPECT_TRUE(toasts.sawText(InvitationPage::noSiteNotice()));
        EXPECT_FALSE(toasts.sawText(tr_("Success")));
    }
    signIn();
    ToastRecorder toasts;
    auto *page = show<InvitationPage>();
    auto *copy = page->findChild<QPushButton *>("copyCode");
    ASSERT_NE(copy, nullptr);
    copy->click();
    const QString site = svc->siteUrl().siteurl;
    ASSERT_FALSE(site.isEmpty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), site + "#/register?code=dEmO1234");
    EXPECT_TRUE(toasts.sawText(tr_("Success")));
}

TEST_F(Community, BindCommandIsMaskedCopiedWholeAndFetchedWhenMissing) {
    // The refresh misses the command and the bot: both controls are off, and the dialog fetches them.
    panel.fault(
        Json{{"path", "user/getSubscribe"}, {"kind", "status"}, {"status", 500}, {"message", "x"}, {"times", 1}});
    panel.fault(Json{
        {"path", "user/telegram/getBotInfo"}, {"kind", "status"}, {"status", 500}, {"message", "x"}, {"times", 1}});
    signIn();
    ASSERT_TRUE(svc->botInfo().bind.isEmpty());
    auto *events = show<EventsPage>();
    ModalBarrier *dialog = events->_showBindTelegramDialog();
    ASSERT_NE(dialog, nullptr);
    auto *command = dialog->findChild<QPushButton *>("bindCommand");
    auto *go = dialog->findChild<QPushButton *>("goBind");
    ASSERT_TRUE(command && go);
    EXPECT_FALSE(command->isEnabled());
    EXPECT_FALSE(go->isEnabled());
    command->click();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());  // never copied empty
    ASSERT_TRUE(pmtest::waitFor([&] { return command->isEnabled() && go->isEnabled(); }));
    EXPECT_TRUE(panel.requestedPaths().contains("user/getSubscribe"));
    EXPECT_TRUE(panel.requestedPaths().contains("user/telegram/getBotInfo"));

    const QString bind = svc->botInfo().bind;
    const QString token = bind.section("token=", 1);
    ASSERT_FALSE(token.isEmpty());
    EXPECT_FALSE(command->text().contains(token));
    EXPECT_TRUE(command->text().startsWith("/bind "));
    for (int i = 0; i < 2; ++i) {
        QGuiApplication::clipboard()->clear();
        command->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), bind);
    }
    auto *snack = qobject_cast<QLabel *>(community::currentSnackBar());
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->text(), "复制成功");
    EXPECT_TRUE(dialog->isVisible());  // stays open after copying

    QPointer<ModalBarrier> open = dialog;
    go->click();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toString(), "https://t.me/tessamund_demo_bot");
    EXPECT_TRUE(pmtest::waitFor([&] { return !open || !open->isVisible(); }));
}

TEST_F(Community, NoticesComeFromEveryPageSplitByTagAsPlainText) {
    signIn();
    ASSERT_EQ(svc->notices().size(), 12);
    auto *notices = show<NoticesPage>();
    waitQuiet();
    QApplication::processEvents();
    EXPECT_EQ(panel.requestedPaths().count("user/notice/fetch"), 3);  // its own refresh: pages 1 to 3
    const QStringList titles = texts(notices, "noticeTitle");
    EXPECT_EQ(titles.size(), 8);
    EXPECT_TRUE(titles.contains("服务条款更新"));  // from the third page
    for (QLabel *content : notices->findChildren<QLabel *>("noticeContent")) {
        EXPECT_EQ(content->textFormat(), Qt::PlainText);
        EXPECT_FALSE(content->text().contains('<')) << content->text().toStdString();
    }
    EXPECT_EQ(notices->findChild<QPushButton *>("moreKnowledge"), nullptr);

    auto *knowledge = show<KnowledgePage>();
    waitQuiet();
    QApplication::processEvents();
    EXPECT_EQ(texts(knowledge, "noticeTitle"), (QStringList{"如何绑定 Telegram", "Windows 客户端使用教程",
                                                            "如何导入订阅到其他设备", "常见问题:无法连接"}));
    auto *more = knowledge->findChild<QPushButton *>("moreKnowledge");
    ASSERT_NE(more, nullptr);
    more->click();
    ASSERT_EQ(opened.size(), 1);
    QString site = svc->siteUrl().siteurl;
    while (site.endsWith('/')) site.chop(1);
    EXPECT_EQ(opened[0].toString(QUrl::FullyDecoded), site + "/#/knowledge");
    EXPECT_FALSE(opened[0].toString().contains("//#"));
}

TEST_F(Community, NoticesWithoutTutorialsShowNoLinkCard) {
    panel.fault(Json{
        {"path", "user/notice/fetch"},
        {"kind", "body"},
        {"body",
         R"({"data": [{"id": 1, "title": "t", "content": "c", "show": 1, "tags": ["公告", "教程x"], "created_at": 1, "updated_at": 1},
                                           {"id": 2, "title": "u", "content": "d", "show": 1, "tags": [], "created_at": 1, "updated_at": 1}], "total": 2})"}});
    signIn();
    auto *knowledge = show<KnowledgePage>();
    waitQuiet();
    QApplication::processEvents();
    EXPECT_TRUE(texts(knowledge, "noticeTitle").isEmpty());
    EXPECT_EQ(knowledge->findChild<QPushButton *>("moreKnowledge"), nullptr);
    auto *notices = show<NoticesPage>();
    waitQuiet();
    QApplication::processEvents();
    EXPECT_EQ(texts(notices, "noticeTitle"), QStringList{"t"});
}

// A tap on an announcement opens it whole: its title, date and the panel's markup drawn as
// text, with nothing fetched for it; a link opens only when tapped, and only a web or mail one.
TEST_F(Community, ANoticeOpensWithItsBodyDrawnAndNothingFetched) {
    signIn();
    auto *notices = show<NoticesPage>();
    waitQuiet();
    QApplication::processEvents();
    const QString wanted = QStringLiteral("线路维护通知");
    screens::Card *card = nullptr;
    for (auto *c : notices->findChildren<screens::Card *>("notice"))
        if (c->isVisibleTo(notices) && text(c, "noticeTitle") == wanted) card = c;
    ASSERT_NE(card, nullptr);
    const int depth = Navigator::instance().depth();
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(20, 10));
    ASSERT_EQ(Navigator::instance().depth(), depth + 1);
    auto *pushed = Navigator::instance().top()->findChild<NoticeDetail *>();
    ASSERT_NE(pushed, nullptr);
    const NoticeEntity notice = pushed->notice();
    EXPECT_EQ(notice.title.value(), wanted);
    Navigator::instance().pop();

    auto *detail = new NoticeDetail(notice);
    owned << detail;
    detail->resize(700, 760);
    detail->show();
    QApplication::processEvents();
    EXPECT_EQ(text(detail, "noticeTitle"), wanted);
    const QString date = formatDate(QDateTime::fromSecsSinceEpoch(notice.createdAt.value()).toLocalTime());
    EXPECT_EQ(text(detail, "noticeDate"), trParams("Posted @date", {{"date", date}}));
    auto *body = detail->findChild<NoticeBody *>();
    ASSERT_NE(body, nullptr);
    const QString plain = body->toPlainText();
    EXPECT_TRUE(plain.contains(QStringLiteral("本周六凌晨"))) << plain.toStdString();
    EXPECT_FALSE(plain.contains('<')) << plain.toStdString();
    // The list is a list, not its tags.
    bool listed = false;
    for (QTextBlock b = body->document()->begin(); b.isValid(); b = b.next())
        if (b.text() == QStringLiteral("香港 01") && b.textList()) listed = true;
    EXPECT_TRUE(listed);
    // The image was asked for and refused; the panel saw no request for it either.
    EXPECT_TRUE(body->refused().contains(QUrl("https://example.invalid/maintenance.png")));
    EXPECT_TRUE(opened.isEmpty());

    // A real tap on the link text opens it.
    QTextCursor find = body->document()->find(QStringLiteral("状态页"));
    ASSERT_FALSE(find.isNull());
    find.setPosition(find.selectionStart() + 1);
    body->ensureCursorVisible();
    const QPoint at = body->cursorRect(find).center();
    QTest::mouseClick(body->viewport(), Qt::LeftButton, {}, at);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl("https://example.invalid/status"));
    // Only web and mail addresses open.
    for (const char *link : {"javascript:alert(1)", "file:///etc/passwd", "tg://resolve?domain=x", "http:///nohost"}) {
        emit body->anchorClicked(QUrl(link));
        EXPECT_EQ(opened.size(), 1) << link;
    }
    emit body->anchorClicked(QUrl("mailto:help@example.invalid"));
    EXPECT_EQ(opened.size(), 2);
}

// Markdown from the panel is drawn too; scripts and style sheets in either kind are dropped
// with their content, and a Markdown image is refused like an HTML one.
TEST_F(Community, NoticeMarkupOfBothKindsIsCleaned) {
    const struct {
        const char *content;
        const char *shown;
        const char *image;
    } rows[] = {
        {"# 标题\n\n**重要** 说明 ![图](http://img.invalid/a.png)\n\n<script>alert(1)</script>", "重要 说明",
         "http://img.invalid/a.png"},
        {"<style>p { color: white; }</style><p>正文 <img src='file:///etc/hostname'></p><script>x()</script>", "正文",
         "file:///etc/hostname"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.content);
        NoticeBody body;
        body.setContent(QString::fromUtf8(r.content));
        body.resize(400, 300);
        body.show();
        QApplication::processEvents();
        const QString plain = body.toPlainText();
        EXPECT_TRUE(plain.contains(QString::fromUtf8(r.shown))) << plain.toStdString();
        for (const char *gone : {"alert", "x()", "color", "<", "**"}) EXPECT_FALSE(plain.contains(gone)) << gone;
        EXPECT_TRUE(body.refused().contains(QUrl(r.image)));
        // The panel's style sheet does not reach the text (white on a light card would hide it).
        QTextCursor at = body.document()->find(QString::fromUtf8(r.shown).left(2));
        ASSERT_FALSE(at.isNull());
        EXPECT_NE(at.charFormat().foreground().color(), QColor(Qt::white));
    }
}

TEST_F(Community, ServersListEmptyReplyAndFailureAreTold) {
    auto *before = show<Servers>();
    EXPECT_NE(before->findChild<QPushButton *>("retryServers"), nullptr);  // not loaded is not "no plan"
    EXPECT_EQ(before->findChild<QPushButton *>("buyButton"), nullptr);

    signIn();
    auto *page = show<Servers>();
    EXPECT_EQ(texts(page, "serverName"), (QStringList{"香港 01", "日本 02", "新加坡 03"}));
    EXPECT_EQ(page->findChildren<QLabel *>("online").size(), 2);
    EXPECT_EQ(page->findChildren<QLabel *>("offline").size(), 1);

    // Expired: the panel sends an empty list, which replaces the old one.
    panel.fault(Json{{"path", "user/server/fetch"}, {"kind", "body"}, {"body", R"({"data": []})"}, {"times", 1}});
    ASSERT_TRUE(run(svc->getServersStatus()));
    QApplication::processEvents();
    EXPECT_TRUE(svc->serversStatus().isEmpty());
    EXPECT_TRUE(texts(page, "serverName").isEmpty());
    auto *buy = page->findChild<QPushButton *>("buyButton");
    ASSERT_NE(buy, nullptr);
    EXPECT_EQ(buy->text(), Servers::buyText());
    buy->click();
    EXPECT_EQ(Navigator::instance().topName(), "PlansPage");

    panel.fault(
        Json{{"path", "user/server/fetch"}, {"kind", "status"}, {"status", 500}, {"message", "x"}, {"times", 1}});
    ASSERT_TRUE(run(svc->getServersStatus()));
    QApplication::processEvents();
    EXPECT_EQ(page->findChild<QPushButton *>("buyButton"), nullptr);
    auto *retry = page->findChild<QPushButton *>("retryServers");
    ASSERT_NE(retry, nullptr);
    retry->click();
    ASSERT_TRUE(pmtest::waitFor([&] { return texts(page, "serverName").size() == 3; }));
}

TEST_F(Community, TelegramProxyLinkUsesTheSocksPortAndNeverPortZero) {
    const auto config = [](std::optional<qint64> socks, std::optional<qint64> mixed) {
        ClashConfigEntity c;
        c.socksPort = socks;
        c.mixedPort = mixed;
        return std::optional<ClashConfigEntity>(c);
    };
    struct Row {
        const char *name;
        std::optional<ClashConfigEntity> config;
        const char *link;  // null: nothing opens
    } rows[] = {
        {"socks open", config(12347, 7890), "tg://socks?server=127.0.0.1&port=12347"},
        {"socks closed, mixed open", config(0, 7890), "tg://socks?server=127.0.0.1&port=7890"},
        {"both closed", config(0, 0), nullptr},
        {"socks absent, mixed closed", config(std::nullopt, 0), nullptr},
        {"core not loaded", std::nullopt, nullptr},
    };
    for (const Row &r : rows) {
        QString why;
        const std::optional<QUrl> link = UserCenter::telegramProxyLink(r.config, &why);
        if (r.link) {
            ASSERT_TRUE(link.has_value()) << r.name;
            EXPECT_EQ(link->toString(), r.link) << r.name;
        } else {
            EXPECT_FALSE(link.has_value()) << r.name;
            EXPECT_FALSE(why.isEmpty()) << r.name;
        }
    }
    // The tile: with no core configuration it says why and opens nothing.
    ToastRecorder toasts;
    auto *centre = show<UserCenter>();
    SettingsTile *tile = centre->tile("Set Mtproto");
    ASSERT_NE(tile, nullptr);
    emit tile->tapped();
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(toasts.shown.size(), 1);
}

TEST_F(Community, ALinkNothingHereOpensIsToldAndCopied) {
    // "Set Mtproto" on a desktop without Telegram: no handler for tg: links.
    QList<QUrl> launched;
    Launcher::setCurrent(std::make_unique<RecordingLauncher>(&launched, /*can=*/false));
    ToastRecorder toasts;
    pmtest::RequestRecorder asked;
    const QUrl link("tg://socks?server=127.0.0.1&port=12347");
    ASSERT_TRUE(pmtest::run(customLaunch(link)));
    ASSERT_FALSE(toasts.shown.isEmpty());
    EXPECT_TRUE(toasts.shown.last().text.contains(link.toString())) << toasts.shown.last().text.toStdString();
    EXPECT_TRUE(asked.requests.contains("copy " + link.toString())) << asked.requests.join('|').toStdString();
    EXPECT_TRUE(launched.isEmpty());
    // A link it can open goes out without a word.
    Launcher::setCurrent(std::make_unique<RecordingLauncher>(&launched));
    toasts.shown.clear();
    ASSERT_TRUE(pmtest::run(customLaunch(link)));
    EXPECT_EQ(launched, QList<QUrl>{link});
    EXPECT_TRUE(toasts.shown.isEmpty());
}

TEST_F(Community, UserCentreTilesLeadToTheirScreens) {
    signIn();
    auto *centre = show<UserCenter>();
    const struct {
        const char *key;
        const char *screen;
    } rows[] = {{"Purchase Subscription", "PlansPage"}, {"Access Point Status", "Servers"},
                {"Knowledge", "KnowledgePage"},         {"My Orders", "Orders"},
                {"My Invitation", "InvitationPage"},    {"announcements", "NoticesPage"},
                {"Earn Traffic and Time", "EventsPage"}};
    for (const auto &r : rows) {
        SettingsTile *tile = centre->tile(r.key);
        ASSERT_NE(tile, nullptr) << r.key;
        emit tile->tapped();
        EXPECT_EQ(Navigator::instance().topName(), r.screen) << r.key;
    }
    emit centre->tile("My Tickets")->tapped();
    ASSERT_TRUE(pmtest::waitFor([&] { return !opened.isEmpty(); }));
    EXPECT_TRUE(panel.requestedPaths().contains("passport/auth/getQuickLoginUrl"));
    EXPECT_TRUE(opened[0].toString().contains("ticket")) << opened[0].toString().toStdString();
}

}  // namespace

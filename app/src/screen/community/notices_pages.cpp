#include "screen/community/notices_pages.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "model/app_theme.h"
#include "screen/community/community_support.h"
#include "screen/screen_frame.h"
#include "screen/widgets/screen_style.h"
#include "service/v2board_service.h"
#include "tools/customlaunch.h"
#include "tools/helper.h"
#include "translation/clash_translation.h"
#include "translation/fixed_texts.h"
#include "ui/overlay.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

QList<NoticeEntity> noticesTagged(const QList<NoticeEntity> &all, const QString &tag) {
    QList<NoticeEntity> kept;
    const std::string wanted = tag.toStdString();
    for (const NoticeEntity &n : all) {
        if (!n.tags.is_array()) continue;
        for (const auto &t : n.tags) {
            if (t.is_string() && t.get<std::string>() == wanted) {
                kept.push_back(n);
                break;
            }
        }
    }
    return kept;
}

NoticesScreen::NoticesScreen(const QString &titleKey, const QString &objectName, QString tag, QWidget *parent)
    : PageScaffold(titleKey, objectName, parent), tag_(std::move(tag)) {
    v2_ = ServiceRegistry::instance().find<V2boardService>();
    if (v2_) {
        connect(v2_, &V2boardService::noticesChanged, this, &PageScaffold::rebuild);
        connect(v2_, &V2boardService::fetchStateChanged, this, [this](const QString &what) {
            if (what == V2boardService::kNotices) rebuild();
        });
        startDetached(v2_->getNotices(), QStringLiteral("getNotices"));
    }
}

void NoticesScreen::buildBody(QVBoxLayout *col) { buildNotices(col); }

void NoticesScreen::buildNotices(QVBoxLayout *col) {
    const QList<NoticeEntity> kept = v2_ ? noticesTagged(v2_->notices(), tag_) : QList<NoticeEntity>{};
    if (kept.isEmpty()) {
        const auto state = v2_ ? v2_->fetchState(V2boardService::kNotices) : V2boardService::FetchState::Failed;
        if (state == V2boardService::FetchState::Loading) addLoading(col, fixedtext::loading());
        else if (state == V2boardService::FetchState::Failed)
            addRetry(col, fixedtext::loadFailed(), fixedtext::retry(), "retryNotices", [this] {
                if (v2_) startDetached(v2_->getNotices(), QStringLiteral("getNotices"));
            });
        else col->addStretch(1);
        return;
    }
    for (const NoticeEntity &n : kept) {
        QWidget *c = card(body());
        c->setObjectName("notice");
        if (auto *tappable = qobject_cast<screens::Card *>(c)) {
            tappable->setClickable(true);
            tappable->setCursor(Qt::PointingHandCursor);
            connect(tappable, &screens::Card::clicked, this, [n] { ScreenFrame::push(new NoticeDetail(n)); });
        }
        auto *l = new QVBoxLayout(c);
        l->setContentsMargins(16, 12, 16, 12);
        l->setSpacing(4);
        auto *title = label(n.title.isSet() ? n.title.value() : QString(), c);
        title->setObjectName("noticeTitle");
        title->setWordWrap(true);
        l->addWidget(title);
        // The panel's markup is not rendered: its text only.
        auto *content = label(community::plainText(n.content.isSet() ? n.content.value() : QString()), c, true, 13);
        content->setObjectName("noticeContent");
        content->setWordWrap(true);
        l->addWidget(content);
        col->addWidget(c);
    }
    addAfterNotices(col);
    col->addStretch(1);
}

KnowledgePage::KnowledgePage(QWidget *parent)
    : NoticesScreen("Knowledge", "KnowledgePage", fixedtext::tutorials(), parent) {
    rebuild();
}

std::optional<QString> KnowledgePage::knowledgeLink() const {
    const QString site = v2_ ? v2_->siteUrl().siteurl : QString();
    if (site.isEmpty()) return std::nullopt;
    return community::joinWithSlash(site, QStringLiteral("#/knowledge"));
}

void KnowledgePage::openKnowledge() {
    const std::optional<QString> link = knowledgeLink();
    if (!link) {
        Overlay::instance().showError(noSiteNotice());
        return;
    }
    startDetached(customLaunch(QUrl(*link)), QStringLiteral("customLaunch"));
}

void KnowledgePage::addAfterNotices(QVBoxLayout *col) {
    QWidget *c = card(body());
    auto *l = new QVBoxLayout(c);
    l->setContentsMargins(8, 4, 8, 4);
    auto *more = textButton(fixedtext::moreTutorials(), "moreKnowledge", c);
    connect(more, &QPushButton::clicked, this, &KnowledgePage::openKnowledge);
    l->addWidget(more);
    col->addWidget(c);
}

NoticesPage::NoticesPage(QWidget *parent) : NoticesScreen("announcements", "NoticesPage", fixedtext::notice(), parent) {
    rebuild();
}

NoticeBody::NoticeBody(QWidget *parent) : QTextBrowser(parent) {
    setObjectName("noticeBody");
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl &link) {
        if (!mayOpen(link)) return;
        const QUrl address(link);  // a named value: g++ 12 destroys a coroutine's temporary argument twice
        startDetached(customLaunch(address), QStringLiteral("customLaunch"));
    });
}

bool NoticeBody::looksLikeHtml(const QString &content) {
    static const QRegularExpression tag(QStringLiteral("<\\s*/?\\s*[a-zA-Z][a-zA-Z0-9]*[^>]*>"));
    return tag.match(content).hasMatch();
}

QString NoticeBody::sanitizedHtml(const QString &html) {
    static const QRegularExpression blocks(QStringLiteral(
        "(?is)<\\s*(script|style)\\b[^>]*>.*?<\\s*/\\s*\\1\\s*>|<\\s*(script|style|link|meta)\\b[^>]*>"));
    QString out = html;
    out.remove(blocks);
    return out;
}

bool NoticeBody::mayOpen(const QUrl &link) {
    const QString scheme = link.scheme().toLower();
    return link.isValid() &&
           (((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !link.host().isEmpty()) ||
            scheme == QLatin1String("mailto"));
}

void NoticeBody::setContent(const QString &content) {
    // Markdown may carry inline markup of its own, so both kinds are cleaned.
    const QString clean = sanitizedHtml(content);
    if (looksLikeHtml(content) && clean.trimmed().startsWith(QLatin1Char('<'))) setHtml(clean);
    else setMarkdown(clean);
}

QVariant NoticeBody::loadResource(int, const QUrl &name) {
    refused_.push_back(name);
    return {};
}

NoticeDetail::NoticeDetail(NoticeEntity notice, QWidget *parent)
    : PageScaffold("announcements", "NoticeDetail", parent), notice_(std::move(notice)) {
    rebuild();
}

void NoticeDetail::buildBody(QVBoxLayout *col) {
    QWidget *c = card(body());
    auto *l = new QVBoxLayout(c);
    l->setContentsMargins(16, 12, 16, 12);
    l->setSpacing(6);
    auto *title = label(notice_.title.isSet() ? notice_.title.value() : QString(), c, false, 18);
    title->setObjectName("noticeTitle");
    title->setWordWrap(true);
    l->addWidget(title);
    if (notice_.createdAt.isSet() && notice_.createdAt.value() > 0) {
        const QString date = formatDate(QDateTime::fromSecsSinceEpoch(notice_.createdAt.value()).toLocalTime());
        auto *posted = label(trParams("Posted @date", {{"date", date}}), c, true, 13);
        posted->setObjectName("noticeDate");
        l->addWidget(posted);
    }
    auto *text = new NoticeBody(c);
    const ThemeData &t = ThemeController::instance().current();
    QPalette pal = text->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, t.primaryTitleLarge.color);
    pal.setColor(QPalette::Link, t.secondary);
    text->setPalette(pal);
    text->viewport()->setAutoFillBackground(false);
    QFont f = t.primaryBodySmall.font(t.fontFamily);
    f.setPixelSize(14);
    text->document()->setDefaultFont(f);
    text->setContent(notice_.content.isSet() ? notice_.content.value() : QString());
    l->addWidget(text, 1);
    col->addWidget(c, 1);
}

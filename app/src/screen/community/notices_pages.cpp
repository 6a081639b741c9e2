#include "screen/community/notices_pages.h"

#include "foundation/detach.h"
#include "foundation/service_registry.h"
#include "screen/community/community_support.h"
#include "service/v2board_service.h"
#include "tools/customlaunch.h"
#include "translation/fixed_texts.h"
#include "ui/overlay.h"

#include <QLabel>
#include <QPushButton>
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

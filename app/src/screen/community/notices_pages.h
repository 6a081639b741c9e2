#pragma once
// Tutorials ("教程") and announcements ("公告") from the panel's notices, as plain text; a tap on
// one opens it whole.

#include "screen/community/page_scaffold.h"

#include "bean/commerce_entity.h"
#include "translation/fixed_texts.h"

#include <QPointer>
#include <QTextBrowser>

class V2boardService;

// The notices whose tags hold `tag`, in order; a copy, the list itself stays whole.
QList<NoticeEntity> noticesTagged(const QList<NoticeEntity> &all, const QString &tag);

class NoticesScreen : public PageScaffold {
    Q_OBJECT
public:
    NoticesScreen(const QString &titleKey, const QString &objectName, QString tag, QWidget *parent);
    QString tag() const { return tag_; }

protected:
    void buildBody(QVBoxLayout *col) override;
    void buildNotices(QVBoxLayout *col);
    virtual void addAfterNotices(QVBoxLayout *) {}
    QPointer<V2boardService> v2_;

private:
    QString tag_;
};

class KnowledgePage : public NoticesScreen {
    Q_OBJECT
public:
    explicit KnowledgePage(QWidget *parent = nullptr);
    // The panel's knowledge page, or none without the site address.
    std::optional<QString> knowledgeLink() const;
    void openKnowledge();
    static QString noSiteNotice() { return fixedtext::noSiteForDocs(); }

protected:
    void addAfterNotices(QVBoxLayout *col) override;
};

class NoticesPage : public NoticesScreen {
    Q_OBJECT
public:
    explicit NoticesPage(QWidget *parent = nullptr);
};

// A notice's body as the panel wrote it (HTML or Markdown), drawn from the text alone: no image,
// style sheet or other resource is fetched, local or remote. A link opens only when tapped, and
// only a web or mail address.
class NoticeBody : public QTextBrowser {
    Q_OBJECT
public:
    explicit NoticeBody(QWidget *parent = nullptr);
    void setContent(const QString &content);
    // The markup that may be shown: scripts, style sheets and their content removed.
    static QString sanitizedHtml(const QString &html);
    static bool looksLikeHtml(const QString &content);
    static bool mayOpen(const QUrl &link);
    // Every resource the body asked for (and was refused), for tests.
    const QList<QUrl> &refused() const { return refused_; }

protected:
    QVariant loadResource(int type, const QUrl &name) override;

private:
    QList<QUrl> refused_;
};

// One notice: its title, date and body.
class NoticeDetail : public PageScaffold {
    Q_OBJECT
public:
    explicit NoticeDetail(NoticeEntity notice, QWidget *parent = nullptr);
    const NoticeEntity &notice() const { return notice_; }

protected:
    void buildBody(QVBoxLayout *col) override;

private:
    NoticeEntity notice_;
};

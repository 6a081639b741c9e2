#pragma once
// Tutorials ("教程") and announcements ("公告") from the panel's notices, as plain text.

#include "screen/community/page_scaffold.h"

#include "bean/commerce_entity.h"
#include "translation/fixed_texts.h"

#include <QPointer>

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

#pragma once
// The referral screen: the programme, the commission and referral figures, the invite codes with
// their registration links, new codes, and the panel's page for withdrawals.

#include "screen/community/page_scaffold.h"
#include "translation/fixed_texts.h"

#include <QCoroTask>
#include <QPointer>

class V2boardService;

class InvitationPage : public PageScaffold {
    Q_OBJECT
public:
    explicit InvitationPage(QWidget *parent = nullptr);

    // The registration link of `code`, or none without the site address.
    std::optional<QString> inviteLink(const QString &code) const;
    // "点击复制": the link onto the clipboard and "Success"; without a site address it says so.
    void copyCode(const QString &code);
    static QString noSiteNotice() { return fixedtext::noSiteForInvite(); }
    QCoro::Task<> openWithdraw();

protected:
    void buildBody(QVBoxLayout *col) override;

private:
    QPointer<V2boardService> v2_;
};

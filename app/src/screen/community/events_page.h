#pragma once
// Ways for a free user to earn traffic and time: invite friends, bind the Telegram bot, pay.

#include "screen/community/page_scaffold.h"

#include <QPointer>

class ModalBarrier;
class V2boardService;

class EventsPage : public PageScaffold {
    Q_OBJECT
public:
    explicit EventsPage(QWidget *parent = nullptr);
    // Opens the bind-Telegram dialog (a modal barrier named "bindTelegramDialog").
    ModalBarrier *_showBindTelegramDialog();
    static QString botLink(const QString &username);

protected:
    void buildBody(QVBoxLayout *col) override;

private:
    QPointer<V2boardService> v2_;
};

#pragma once
// "Access Point Status": the panel's servers and whether each is online.

#include "screen/community/page_scaffold.h"
#include "translation/fixed_texts.h"

#include <QPointer>

class V2boardService;

class Servers : public PageScaffold {
    Q_OBJECT
public:
    explicit Servers(QWidget *parent = nullptr);
    static QString buyText() { return fixedtext::serversBuy(); }

protected:
    void buildBody(QVBoxLayout *col) override;

private:
    QPointer<V2boardService> v2_;
};

#include "screen/widgets/node_tools.h"

#include "model/app_style.h"

#include "foundation/preferences.h"
#include "screen/widgets/views_style.h"
#include "translation/clash_translation.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

NodeTools::NodeTools(QWidget *parent) : QWidget(parent) {
    setObjectName("nodeTools");
    const views::ViewsStyle s = views::ViewsStyle::current();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(s.margin, 0, s.margin, 0);
    row->setSpacing(s.spacing);
    search_ = new QLineEdit(this);
    search_->setObjectName("nodeSearch");
    search_->setClearButtonEnabled(true);
    row->addWidget(search_, 1);
    sort_ = new QComboBox(this);
    sort_->setObjectName("nodeSort");
    for (NodeSort n : {NodeSort::Profile, NodeSort::Latency, NodeSort::Name})
        sort_->addItem(QString(), nodeSortName(n));
    sort_->setCurrentIndex(qMax(0, sort_->findData(Preferences::instance().getString("proxy_sort", "profile"))));
    row->addWidget(sort_);
    hideFailed_ = new QCheckBox(this);
    hideFailed_->setObjectName("nodeHideFailed");
    hideFailed_->setChecked(Preferences::instance().getBool("proxy_hide_failed"));
    row->addWidget(hideFailed_);
    progress_ = new QLabel(this);
    progress_->setObjectName("nodeTestProgress");
    progress_->setFont(s.small);
    row->addWidget(progress_);
    setStyleSheet(s.controlsSheet() + sheets::checkBox(s.text));

    connect(search_, &QLineEdit::textChanged, this, &NodeTools::changed);
    connect(sort_, &QComboBox::currentIndexChanged, this, [this] {
        Preferences::instance().setString("proxy_sort", sort_->currentData().toString());
        emit changed();
    });
    connect(hideFailed_, &QCheckBox::toggled, this, [this](bool on) {
        Preferences::instance().setBool("proxy_hide_failed", on);
        emit changed();
    });
    connect(&Localization::instance(), &Localization::localeChanged, this, &NodeTools::applyTexts);
    applyTexts();
}

QStringList NodeTools::arrange(const QStringList &members, const QMap<QString, int> &delays) const {
    return arrangeNodes(members, delays, search_->text(), nodeSortFrom(sort_->currentData().toString()),
                        hideFailed_->isChecked());
}

bool NodeTools::followsDelays() const {
    return hideFailed_->isChecked() || nodeSortFrom(sort_->currentData().toString()) == NodeSort::Latency;
}

void NodeTools::setProgress(int done, int total) {
    progress_->setText(total > 0 && done < total ? trParams("Testing nodes", {{"done", QString::number(done)},
                                                                              {"total", QString::number(total)}})
                                                 : QString());
}

void NodeTools::applyTexts() {
    search_->setPlaceholderText(tr_("Search nodes"));
    sort_->setItemText(0, tr_("Profile order"));
    sort_->setItemText(1, tr_("By latency"));
    sort_->setItemText(2, tr_("By name"));
    hideFailed_->setText(tr_("Hide failed"));
}

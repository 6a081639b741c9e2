#include "screen/page/logs.h"

#include "foundation/announcer.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "screen/widgets/screen_style.h"
#include "screen/widgets/views_style.h"
#include "service/clash_service.h"
#include "service/controller_feed.h"
#include "service/log_model.h"
#include "translation/clash_translation.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// One line per row, coloured by level; no measuring of each row's text.
class LogLineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        const views::ViewsStyle &s = style_;
        if (option.state & QStyle::State_Selected) p->fillRect(option.rect, s.selection);
        p->setFont(s.mono);
        p->setPen(s.level(LogLevel(index.data(LogModel::LevelRole).toInt())));
        p->drawText(option.rect.adjusted(6, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                    index.data().toString());
    }
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override {
        return {200, style_.rowHeight - 6};
    }
    views::ViewsStyle style_ = views::ViewsStyle::current();
};

const LogLevel kLevels[] = {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug};

}  // namespace

LogsPage::LogsPage(QWidget *parent)
    : LiveViewPage(QStringLiteral("logs"), "Logs", &ControllerFeed::acquireLogs, &ControllerFeed::releaseLogs, parent) {
    model_ = new LogModel(LogModel::kDefaultCapacity, this);
    filter_ = new LogFilter(this);
    filter_->setSourceModel(model_);

    auto *bar = new QHBoxLayout;
    level_ = new QComboBox(this);
    level_->setObjectName("logsLevel");
    for (LogLevel l : kLevels) level_->addItem(QString(), int(l));
    const LogLevel stored =
        logLevelFrom(Preferences::instance().getString("logs_level", "info")).value_or(LogLevel::Info);
    level_->setCurrentIndex(level_->findData(int(stored)));
    if (clash_) clash_->controllerFeed()->setLogLevel(stored);
    connect(level_, &QComboBox::currentIndexChanged, this, [this] {
        const auto l = LogLevel(level_->currentData().toInt());
        Preferences::instance().setString("logs_level", logLevelName(l));
        if (clash_) clash_->controllerFeed()->setLogLevel(l);
    });
    bar->addWidget(level_);
    search_ = new QLineEdit(this);
    search_->setObjectName("logsSearch");
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, filter_, &LogFilter::setText);
    bar->addWidget(search_, 1);
    pause_ = new QPushButton(this);
    pause_->setObjectName("logsPause");
    pause_->setCheckable(true);
    connect(pause_, &QPushButton::toggled, this, [this](bool on) {
        model_->setPaused(on);
        applyTexts();
    });
    bar->addWidget(pause_);
    copy_ = new QPushButton(this);
    copy_->setObjectName("logsCopy");
    connect(copy_, &QPushButton::clicked, this, [this] {
        Announcer::instance().copyText(copyText());
        Announcer::instance().success(tr_("Copied"));
    });
    bar->addWidget(copy_);
    clear_ = new QPushButton(this);
    clear_->setObjectName("logsClear");
    connect(clear_, &QPushButton::clicked, model_, &LogModel::clear);
    bar->addWidget(clear_);
    body_->addLayout(bar);

    list_ = new QListView(this);
    list_->setObjectName("logsList");
    list_->setModel(filter_);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setItemDelegate(new LogLineDelegate(list_));
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int v) { follow_ = v >= list_->verticalScrollBar()->maximum() - 2; });
    connect(filter_, &QAbstractItemModel::rowsInserted, this, [this] {
        if (follow_) list_->scrollToBottom();
    });
    body_->addWidget(list_, 1);

    if (clash_) connect(clash_->controllerFeed(), &ControllerFeed::logLine, model_, &LogModel::push);
    follow();
}

LogsPage::~LogsPage() = default;

QString LogsPage::copyText() const {
    QStringList lines;
    QModelIndexList picked = list_->selectionModel()->selectedIndexes();
    std::sort(picked.begin(), picked.end(),
              [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    if (picked.isEmpty())
        for (int r = 0; r < filter_->rowCount(); ++r) picked << filter_->index(r, 0);
    for (const QModelIndex &i : picked) lines << i.data().toString();
    return lines.join('\n');
}

void LogsPage::applyTexts() {
    for (int i = 0; i < level_->count(); ++i)
        level_->setItemText(i, tr_("log_level_" + logLevelName(LogLevel(level_->itemData(i).toInt()))));
    search_->setPlaceholderText(tr_("Search logs"));
    pause_->setText(pause_->isChecked() ? tr_("Resume") : tr_("Pause"));
    copy_->setText(tr_("Copy"));
    clear_->setText(tr_("Clear"));
}

void LogsPage::restyle() { list_->setItemDelegate(new LogLineDelegate(list_)); }

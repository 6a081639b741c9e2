#include "screen/widgets/node_list.h"

#include "foundation/preferences.h"
#include "model/app_style.h"
#include "model/app_theme.h"
#include "screen/widgets/screen_style.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>

NodeListModel::NodeListModel(QObject *parent) : QAbstractListModel(parent) {}

void NodeListModel::setGroup(const QString &group, const QStringList &members, const QString &now) {
    beginResetModel();
    group_ = group;
    members_ = members;
    now_ = now;
    endResetModel();
}

void NodeListModel::setNow(const QString &now) {
    if (now == now_) return;
    now_ = now;
    if (!members_.isEmpty()) emit dataChanged(index(0), index(int(members_.size()) - 1), {SelectedRole});
}

void NodeListModel::setDelays(const QMap<QString, int> &delays) {
    delays_ = delays;
    if (!members_.isEmpty()) emit dataChanged(index(0), index(int(members_.size()) - 1), {DelayRole});
}

int NodeListModel::rowCount(const QModelIndex &parent) const {
    // One extra row: the empty space under the last card that the floating button may cover.
    return parent.isValid() ? 0 : int(members_.size()) + 1;
}

QVariant NodeListModel::data(const QModelIndex &index, int role) const {
    const int row = index.row();
    if (row == members_.size()) return role == SpacerRole ? QVariant(true) : QVariant();
    if (row < 0 || row > members_.size()) return {};
    const QString &name = members_[row];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole: return name;
    case DelayRole: return delays_.value(name, 0);
    case SelectedRole: return name == now_;
    case SpacerRole: return false;
    default: return {};
    }
}

Qt::ItemFlags NodeListModel::flags(const QModelIndex &index) const {
    if (index.row() >= members_.size()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QSize NodeCardDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    if (index.data(NodeListModel::SpacerRole).toBool()) return {option.rect.width(), kSpacer};
    return {option.rect.width(), kCardHeight + kGap};
}

QRect NodeCardDelegate::cardRect(const QRect &row) {
    return QRect(row.left() + kSidePadding, row.top() + kGap / 2, row.width() - 2 * kSidePadding, kCardHeight);
}

QRect NodeCardDelegate::radioRect(const QRect &row) {
    const QRect card = cardRect(row);
    return card.adjusted(kBarWidth, 0, 0, 0);
}

void NodeCardDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    if (index.data(NodeListModel::SpacerRole).toBool()) return;
    const ThemeData &t = ThemeController::instance().current();
    const QRect card = cardRect(option.rect);
    const bool hover = option.state & QStyle::State_MouseOver;
    const bool focus = (option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_Active);
    const bool selected = index.data(NodeListModel::SelectedRole).toBool();
    const int delay = index.data(NodeListModel::DelayRole).toInt();
    const screens::LatencyLook look = screens::latencyLook(delay);

    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Elevation 6 without a blur effect per card: two soft offset layers.
    p->setPen(Qt::NoPen);
    p->setBrush(screens::ink(false, t.dark ? 70 : 18));
    p->drawRoundedRect(QRectF(card).translated(0, 3).adjusted(-1, 0, 1, 1), 17, 17);
    p->setBrush(screens::ink(false, t.dark ? 50 : 12));
    p->drawRoundedRect(QRectF(card).translated(0, 1.5).adjusted(-0.5, 0, 0.5, 0.5), 16.5, 16.5);
    QColor fill = option.widget ? option.widget->property("cardColor").value<QColor>() : QColor();
    if (!fill.isValid()) fill = cardColorFromPreferences();
    if (hover) fill = fill.lightnessF() < 0.5 ? fill.lighter(130) : fill.darker(105);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(card), 16, 16);
    p->setBrush(fill);
    p->drawPath(shape);

    // Colour bar: 12 x 75 along the card's left edge, its outer corners those of the card. Cut
    // out of the card's shape rather than clipped, so its edges are antialiased like the card's.
    QPainterPath barStrip;
    barStrip.addRect(QRectF(card.left(), card.top(), kBarWidth, kCardHeight));
    p->fillPath(shape.intersected(barStrip), look.bar);

    // Radio mark.
    const QRect radio = radioRect(option.rect);
    const QPointF centre(radio.left() + 22, radio.center().y() + 0.5);
    const QColor accent = t.primaryColor;
    const QColor ring = selected ? accent : t.primaryBodyMedium.color;
    p->setBrush(Qt::NoBrush);
    p->setPen(QPen(ring, 2));
    p->drawEllipse(centre, 9, 9);
    if (selected) {
        p->setPen(Qt::NoPen);
        p->setBrush(accent);
        p->drawEllipse(centre, 5, 5);
    }

    // Name (start) and latency (end).
    const int textLeft = radio.left() + 22 + 9 + 12 + 4;
    QFont small = p->font();
    small.setPixelSize(12);
    const QFontMetrics smallFm(small);
    const int latencyWidth = look.text.isEmpty() ? 0 : smallFm.horizontalAdvance(look.text);
    const QRect latencyRect(card.right() - 16 - latencyWidth, card.top(), latencyWidth, card.height());
    QFont nameFont = t.primaryTitleLarge.font(t.fontFamily);
    nameFont.setPixelSize(18);
    const QFontMetrics fm(nameFont);
    const QRect nameRect(textLeft, card.top(), latencyRect.left() - 12 - textLeft, card.height());
    p->setFont(nameFont);
    p->setPen(t.primaryTitleLarge.color);
    p->drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                fm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, nameRect.width()));
    if (!look.text.isEmpty()) {
        p->setFont(small);
        p->setPen(QColor::fromRgba(screens::colors::kMuted));
        p->drawText(latencyRect, Qt::AlignVCenter | Qt::AlignRight, look.text);
    }
    if (focus) {
        p->setBrush(Qt::NoBrush);
        p->setPen(QPen(t.primary, 2));
        p->drawRoundedRect(QRectF(card).adjusted(1, 1, -1, -1), 15, 15);
    }
    p->restore();
}

bool NodeCardDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                 const QModelIndex &index) {
    if (event->type() == QEvent::ToolTip && index.isValid() && !index.data(NodeListModel::SpacerRole).toBool()) {
        QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

NodeListView::NodeListView(QWidget *parent) : QListView(parent) {
    setUniformItemSizes(false);
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setItemDelegate(new NodeCardDelegate(this));
    viewport()->setAutoFillBackground(false);
    setStyleSheet(sheets::clearList());
    setFocusPolicy(Qt::StrongFocus);
}

QPoint NodeListView::radioCentre(int row) {
    const QModelIndex idx = model()->index(row, 0);
    scrollTo(idx);
    return NodeCardDelegate::radioRect(visualRect(idx)).center();
}

void NodeListView::mouseReleaseEvent(QMouseEvent *e) {
    QListView::mouseReleaseEvent(e);
    if (e->button() != Qt::LeftButton) return;
    const QPoint pos = e->position().toPoint();
    const QModelIndex idx = indexAt(pos);
    if (!idx.isValid() || idx.data(NodeListModel::SpacerRole).toBool()) return;
    if (NodeCardDelegate::radioRect(visualRect(idx)).contains(pos)) {
        setCurrentIndex(idx);
        emit memberActivated(idx.row());
    }
}

void NodeListView::keyPressEvent(QKeyEvent *e) {
    const QModelIndex idx = currentIndex();
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) && idx.isValid() &&
        !idx.data(NodeListModel::SpacerRole).toBool()) {
        emit memberActivated(idx.row());
        return;
    }
    QListView::keyPressEvent(e);
}

#pragma once
// The node cards of one selector group, drawn by a delegate over a list model so that a group of
// hundreds of nodes opens and scrolls without building a widget per node.

#include <QAbstractListModel>
#include <QListView>
#include <QMap>
#include <QStringList>
#include <QStyledItemDelegate>

class NodeListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { DelayRole = Qt::UserRole + 1, SelectedRole, SpacerRole };
    explicit NodeListModel(QObject *parent = nullptr);

    void setGroup(const QString &group, const QStringList &members, const QString &now);
    void setNow(const QString &now);
    void setDelays(const QMap<QString, int> &delays);

    QString group() const { return group_; }
    QString now() const { return now_; }
    const QStringList &members() const { return members_; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    QString group_;
    QStringList members_;
    QString now_;
    QMap<QString, int> delays_;
};

class NodeCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kCardHeight = 75;
    static constexpr int kGap = 10;
    static constexpr int kSidePadding = 14;
    static constexpr int kSpacer = 56;
    static constexpr int kBarWidth = 12;

    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // The card of an item inside its row rectangle, and the radio button's part of it.
    static QRect cardRect(const QRect &row);
    static QRect radioRect(const QRect &row);
};

// Emits `activated(row)` for a tap on a card's radio part, Return/Space on the current card.
class NodeListView : public QListView {
    Q_OBJECT
public:
    explicit NodeListView(QWidget *parent = nullptr);
    NodeListModel *nodes() const { return static_cast<NodeListModel *>(model()); }
    // The centre of member `row`'s radio part in viewport coordinates (scrolls it into view).
    QPoint radioCentre(int row);

signals:
    void memberActivated(int row);

protected:
    void mouseReleaseEvent(QMouseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
};

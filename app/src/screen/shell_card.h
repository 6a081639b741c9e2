#pragma once
// A block drawn on a page: rounded, filled with the card colour of the stored theme flag.

#include <QAbstractButton>
#include <QWidget>

class ShellCard : public QWidget {
    Q_OBJECT
public:
    explicit ShellCard(QWidget *parent = nullptr, int radius = 16);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int radius_;
};

// A card-shaped tile with a title and a caption; hover, press and keyboard focus are drawn.
class ShellTile : public QAbstractButton {
    Q_OBJECT
public:
    ShellTile(const QString &titleKey, const QString &captionKey, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {300, 64}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    QString titleKey_;
    QString captionKey_;
};

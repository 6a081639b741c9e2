#pragma once
// What the account-area screens share: a top bar with the back control and a translated title, a
// scrolling body rebuilt from the services' values, cards in the "is_dark" colours, and the
// loading and retry states.

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

class PageScaffold : public QWidget {
    Q_OBJECT
public:
    // `titleKey` goes through the translation lookup.
    PageScaffold(const QString &titleKey, const QString &objectName, QWidget *parent = nullptr);

    // Rebuilds the body now (screens call it when their values change).
    void rebuild();
    QWidget *body() const { return body_; }

protected:
    // Fills a fresh body; `col` is its column.
    virtual void buildBody(QVBoxLayout *col) = 0;
    void keyPressEvent(QKeyEvent *e) override;

    // A card (corner radius 10) in the card colour of the "is_dark" preference.
    QWidget *card(QWidget *parent);
    // Texts in the screen's style.
    QLabel *label(const QString &text, QWidget *parent, bool muted = false, int pixelSize = 15);
    QPushButton *textButton(const QString &text, const QString &objectName, QWidget *parent);
    // The centred loading line, and the centred message with a retry button.
    void addLoading(QVBoxLayout *col, const QString &text);
    void addRetry(QVBoxLayout *col, const QString &message, const QString &buttonText, const QString &objectName,
                  std::function<void()> retry);

private:
    void applyTopBar();
    QString titleKey_;
    QToolButton *back_;
    QLabel *title_;
    QScrollArea *scroll_;
    QWidget *body_ = nullptr;
};

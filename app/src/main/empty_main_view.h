#pragma once
// The first page until the real home page registers itself under "MyHomePage": the brand name on
// the page background, in the current language and theme.

#include <QWidget>

class QLabel;

class EmptyMainView : public QWidget {
    Q_OBJECT
public:
    explicit EmptyMainView(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void retranslate();
    void restyle();
    QLabel *brand_;
    QLabel *caption_;
};

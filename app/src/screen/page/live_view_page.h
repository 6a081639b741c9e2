#pragma once
// The frame the live views (connections, logs) share: a bar with the back button and the title, a
// body in the views' margins under it, the theme and language followed, and the core's feed held
// only while the screen shows.

#include <QPointer>
#include <QWidget>

class ClashService;
class ControllerFeed;
class QLabel;
class QToolButton;
class QVBoxLayout;

class LiveViewPage : public QWidget {
    Q_OBJECT
protected:
    using FeedHold = void (ControllerFeed::*)();
    // `name` prefixes the object names: "<name>Screen", "<name>TopBar", "<name>Back", "<name>Title".
    // `titleKey` is looked up in the translation table; `acquire` and `release` hold the feed.
    LiveViewPage(const QString &name, const char *titleKey, FeedHold acquire, FeedHold release, QWidget *parent);

    ~LiveViewPage() override;

    // Called once the subclass has built its body: follows theme and language from then on.
    void follow();

    // Just before the feed is held again.
    virtual void feedStarting() {}
    // The texts and the look of the subclass's own controls.
    virtual void applyTexts() = 0;
    virtual void restyle() {}

    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

    QPointer<ClashService> clash_;
    QVBoxLayout *body_ = nullptr;

private:
    void applyTheme();
    void retranslate();
    void stopFeed();

    const char *titleKey_;
    FeedHold acquire_, release_;
    QToolButton *back_ = nullptr;
    QLabel *title_ = nullptr;
    bool feeding_ = false;
};

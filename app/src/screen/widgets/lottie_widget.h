#pragma once
// Plays one Lottie JSON animation shipped in the resources, looping, rendered with rlottie.

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>

class QTimer;
namespace rlottie {
class Animation;
}

class LottieWidget : public QWidget {
    Q_OBJECT
public:
    // `resource` is a Qt resource path such as ":/screens/assets/images/animation_map.json".
    explicit LottieWidget(const QString &resource, QWidget *parent = nullptr);
    ~LottieWidget() override;

    bool isLoaded() const { return animation_ != nullptr; }
    int frameCount() const;
    int currentFrame() const { return frame_; }
    // Renders one frame at the widget's size (the timer does this while the widget is shown).
    void renderFrame(int frame);
    const QImage &image() const { return image_; }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    std::unique_ptr<rlottie::Animation> animation_;
    QTimer *timer_ = nullptr;
    QImage image_;
    int frame_ = 0;
};

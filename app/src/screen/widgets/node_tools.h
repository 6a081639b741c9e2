#pragma once
// The row over the proxy screen's node lists: a name search, the order (kept across runs), a
// switch that hides failed nodes, and the latency test's progress.

#include "service/node_order.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class NodeTools : public QWidget {
    Q_OBJECT
public:
    explicit NodeTools(QWidget *parent = nullptr);

    QStringList arrange(const QStringList &members, const QMap<QString, int> &delays) const;
    // True when the arrangement changes with the delays (latency order, hiding failed ones).
    bool followsDelays() const;
    void setProgress(int done, int total);

    QLineEdit *search() const { return search_; }
    QComboBox *sortBox() const { return sort_; }
    QCheckBox *hideFailed() const { return hideFailed_; }
    QLabel *progress() const { return progress_; }

signals:
    void changed();

private:
    void applyTexts();
    QLineEdit *search_ = nullptr;
    QComboBox *sort_ = nullptr;
    QCheckBox *hideFailed_ = nullptr;
    QLabel *progress_ = nullptr;
};

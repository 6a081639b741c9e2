#pragma once
// The core's live log: a level choice (error, warning, info, debug), pause, search, copy and
// clear; at most a few thousand lines kept. The log is read while the screen shows.

#include "screen/page/live_view_page.h"

class LogFilter;
class LogModel;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
struct LogEntry;

class LogsPage : public LiveViewPage {
    Q_OBJECT
public:
    explicit LogsPage(QWidget *parent = nullptr);
    ~LogsPage() override;

    LogModel *model() const { return model_; }
    LogFilter *filter() const { return filter_; }
    QListView *list() const { return list_; }
    QComboBox *levelBox() const { return level_; }
    QLineEdit *searchEdit() const { return search_; }
    QPushButton *pauseButton() const { return pause_; }
    QPushButton *copyButton() const { return copy_; }
    QPushButton *clearButton() const { return clear_; }
    // The text copy puts on the clipboard: the selected lines, else every line shown.
    QString copyText() const;

private:
    void applyTexts() override;
    void restyle() override;

    LogModel *model_ = nullptr;
    LogFilter *filter_ = nullptr;
    QComboBox *level_ = nullptr;
    QLineEdit *search_ = nullptr;
    QPushButton *pause_ = nullptr;
    QPushButton *copy_ = nullptr;
    QPushButton *clear_ = nullptr;
    QListView *list_ = nullptr;
    bool follow_ = true;  // keeps the newest line in sight until the user scrolls up
};

#include "ui/navigator.h"

#include "foundation/log.h"
#include "ui/unavailable_screen.h"

#include <QStackedWidget>

namespace {
Navigator::MissingHook &missingHook() {
    static Navigator::MissingHook hook;
    return hook;
}
int g_missing = 0;
}  // namespace

void Navigator::setMissingScreenHook(MissingHook hook) { missingHook() = std::move(hook); }
int Navigator::missingScreenCount() { return g_missing; }

Navigator &Navigator::instance() {
    static Navigator *nav = new Navigator;
    return *nav;
}

Navigator::Navigator() = default;

QStackedWidget *Navigator::host() {
    if (!host_) {
        host_ = new QStackedWidget;
        // The window itself is translucent; screens that paint no background still get the page colour.
        host_->setAutoFillBackground(true);
    }
    return host_;
}

void Navigator::registerScreen(const QString &name, Factory factory) { factories_[name] = std::move(factory); }
void Navigator::registerPlanned(const QString &name) {
    registerScreen(name, [this, name] {
        debugLog("screen not built yet: " + name);
        return unavailable(name);
    });
}

QWidget *Navigator::unavailable(const QString &name) {
    auto *page = new UnavailableScreen(name);
    return unavailableFrame_ ? unavailableFrame_(page) : page;
}
bool Navigator::hasScreen(const QString &name) const { return factories_.count(name) != 0; }

QWidget *Navigator::make(const QString &name) {
    QWidget *w = nullptr;
    if (auto it = factories_.find(name); it != factories_.end()) w = it->second();
    if (!w) {
        debugLog("screen not registered: " + name);
        ++g_missing;
        if (auto &hook = missingHook()) hook(name);
        w = unavailable(name);
    }
    w->setProperty("screenName", name);
    return w;
}

void Navigator::push(QWidget *screen) {
    auto *h = host();
    h->addWidget(screen);
    h->setCurrentWidget(screen);
    emit changed();
}

void Navigator::pushNamed(const QString &name) { push(make(name)); }

void Navigator::replaceAllNamed(const QString &name) {
    auto *h = host();
    while (h->count() > 0) {
        QWidget *w = h->widget(h->count() - 1);
        h->removeWidget(w);
        w->deleteLater();
    }
    push(make(name));
}

void Navigator::pop() {
    auto *h = host();
    if (h->count() <= 1) return;  // the root screen stays
    QWidget *w = h->widget(h->count() - 1);
    h->removeWidget(w);
    w->deleteLater();
    h->setCurrentIndex(h->count() - 1);
    emit changed();
}

QWidget *Navigator::popToNamed(const QString &name) {
    auto *h = host();
    int found = -1;
    for (int i = h->count() - 1; i >= 0 && found < 0; --i)
        if (h->widget(i)->property("screenName").toString() == name) found = i;
    if (found < 0) return nullptr;
    while (h->count() - 1 > found) {
        QWidget *w = h->widget(h->count() - 1);
        h->removeWidget(w);
        w->deleteLater();
    }
    h->setCurrentIndex(found);
    emit changed();
    return h->widget(found);
}

int Navigator::depth() const { return host_ ? host_->count() : 0; }
QWidget *Navigator::top() const { return host_ && host_->count() ? host_->widget(host_->count() - 1) : nullptr; }
QString Navigator::topName() const { return top() ? top()->property("screenName").toString() : QString(); }

bool isTopScreen(const QWidget *screen) {
    const QWidget *top = Navigator::instance().top();
    return top && screen && (top == screen || top->isAncestorOf(screen));
}

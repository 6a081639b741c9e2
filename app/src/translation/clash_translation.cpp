#include "translation/clash_translation.h"

QMap<QString, QMap<QString, QString>> ClashTranslations::keys() {
    QMap<QString, QMap<QString, QString>> t;
    t["en_US"] = {};
    t["zh_CN"] = {};
    return t;
}

Localization &Localization::instance() {
    static Localization *l = new Localization;
    return *l;
}

Localization::Localization() : locale_(QLocale::system()), table_(ClashTranslations::keys()) {}

void Localization::setLocale(const QLocale &locale) {
    if (locale == locale_) return;
    locale_ = locale;
    emit localeChanged();
}

QString Localization::lookup(const QString &key) const {
    const QString full = locale_.name();  // e.g. "zh_CN"
    if (auto it = table_.find(full); it != table_.end() && it->contains(key)) return it->value(key);
    const QString lang = full.section('_', 0, 0);
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        if (it.key().section('_', 0, 0) == lang && it->contains(key)) return it->value(key);
    }
    return key;
}

QString tr_(const QString &key) { return Localization::instance().lookup(key); }

QString trParams(const QString &key, const QMap<QString, QString> &params) {
    QString text = tr_(key);
    for (auto it = params.begin(); it != params.end(); ++it) text.replace('@' + it.key(), it.value());
    return text;
}

#include "ads/house_ad_model.h"

#include "foundation/log.h"
#include "foundation/service_registry.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"

#include <QFile>
#include <QJsonDocument>

static void initAdResources() { Q_INIT_RESOURCE(ads); }

namespace {
QString money(qint64 cents) { return QString::number(double(cents) / 100.0, 'f', 2); }
}  // namespace

namespace houseads {

QString assetText(const QJsonObject &texts, const char *group, const char *key) {
    return texts.value(QLatin1String(group)).toObject().value(QLatin1String(key)).toString();
}

Assets loadAssets() {
    static const bool registered = (initAdResources(), true);
    Q_UNUSED(registered);
    Assets a;
    a.picture = QStringLiteral(":/ads/premium.svg");
    QFile f(QStringLiteral(":/ads/house_ads.json"));
    if (!f.open(QIODevice::ReadOnly)) {
        a.error = QStringLiteral("house ad asset missing: :/ads/house_ads.json");
        return a;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject() || assetText(doc.object(), "plans", "title").isEmpty()) {
        a.error = QStringLiteral("house ad asset unreadable: :/ads/house_ads.json");
        return a;
    }
    if (!QFile::exists(a.picture)) {
        a.error = QStringLiteral("house ad asset missing: ") + a.picture;
        return a;
    }
    a.texts = doc.object();
    return a;
}

qint64 cheapestPrice() {
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    if (!v2) return -1;
    qint64 best = -1;
    for (const PlanEntity &plan : v2->plansList()) {
        for (const Required<qint64> *price :
             {&plan.monthPrice, &plan.quarterPrice, &plan.halfYearPrice, &plan.yearPrice, &plan.twoYearPrice,
              &plan.threeYearPrice, &plan.onetimePrice}) {
            const qint64 *v = price->ifSet();
            if (v && *v > 0 && (best < 0 || *v < best)) best = *v;
        }
    }
    return best;
}

QList<HouseCreative> creatives(const Assets &assets) {
    QList<HouseCreative> out;
    auto *v2 = ServiceRegistry::instance().find<V2boardService>();
    HouseCreative plans;
    plans.kind = HouseCreative::Kind::Plans;
    plans.title = assetText(assets.texts, "plans", "title");
    plans.subtitle = assetText(assets.texts, "plans", "subtitle");
    plans.action = assetText(assets.texts, "plans", "action");
    plans.target = QStringLiteral("PlansPage");
    // The cheapest monthly offer, when the panel's plans are in.
    if (v2) {
        const QList<PlanEntity> plansList = v2->plansList();
        const PlanEntity *cheapest = nullptr;
        for (const PlanEntity &plan : plansList) {
            const qint64 *m = plan.monthPrice.ifSet();
            if (m && *m > 0 && (!cheapest || *m < cheapest->monthPrice.value())) cheapest = &plan;
        }
        const UserCommConfigEntity config = v2->userCommConfig();  // by value: keep it while reading
        const QString *symbol = config.currencySymbol.ifSet();
        if (cheapest && cheapest->name.isSet()) {
            QString priced = assetText(assets.texts, "plans", "priced");
            priced.replace("@name", cheapest->name.value());
            priced.replace("@price", (symbol ? *symbol : QString()) + money(cheapest->monthPrice.value()));
            plans.subtitle = priced;
        }
    }
    out << plans;
    if (v2) {
        for (const NoticeEntity &n : v2->notices()) {
            if (!n.tags.is_array() || !n.title.isSet()) continue;
            bool announcement = false;
            for (const auto &t : n.tags)
                announcement = announcement || (t.is_string() && t.get<std::string>() == "公告");
            if (!announcement) continue;
            HouseCreative c;
            c.kind = HouseCreative::Kind::Notice;
            c.title = assetText(assets.texts, "notice", "title");
            c.subtitle = n.title.value();
            c.action = assetText(assets.texts, "notice", "action");
            c.target = QStringLiteral("NoticesPage");
            out << c;
            break;  // the newest one
        }
    }
    return out;
}

}  // namespace houseads

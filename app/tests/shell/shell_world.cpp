#include "shell_world.h"

#include "foundation/app_settings.h"
#include "foundation/log.h"
#include "foundation/preferences.h"
#include "foundation/service_registry.h"
#include "main/startup.h"
#include "platform/launcher.h"
#include "screen/my_home_page.h"
#include "service/clash_service.h"
#include "service/dialog_service.h"
#include "service/v2board_service.h"
#include "translation/clash_translation.h"
#include "ui/main_window.h"
#include "ui/navigator.h"

#include <QDesktopServices>

namespace shelltest {

World &world() {
    static World *w = [] {
        auto *made = new World;
        // The world lives to the process end: its services go while the application (and the tray
        // they unregister from) still exists, and its panel must not outlive the process.
        qAddPostRoutine([] {
            ServiceRegistry::instance().clear();
            world().panel.stop();
        });
        made->panel.start();
        made->work = clashtest::prepareServiceEnv();
        qputenv("PELLOWMERE_SITE_DISCOVERY_URL", (made->panel.base() + "/").toUtf8());
        AppSettings::reload();
        MyHomePage::setUpdateCheckEnabled(false);
        made->window = new MainWindow;
        made->window->setPreventClose(true);
        made->window->resize(700, 800);
        startup::registerRoutes();
        const pmtest::Services services = pmtest::registerServices();
        made->clash = services.clash;
        made->v2 = services.v2;
        Navigator::instance().registerScreen("MyHomePage", [] { return new MyHomePage; });
        // The daemon has read the core's settings once this is set.
        pmtest::waitFor([made] { return made->clash->coreConfig().has_value(); }, 20000);
        // Discovery has answered once the panel's address is known.
        pmtest::waitFor([made] { return !made->v2->siteUrl().apiurl.isEmpty(); }, 20000);
        return made;
    }();
    return *w;
}

bool signIn() {
    World &w = world();
    if (w.v2->isLogin()) return true;
    // The sign-in goes on in the background: the panel's data, then its subscription stored under
    // the brand's name and made the active profile. A test that stores a subscription of its own
    // under that name must not have it overwritten by this late step, so the sign-in ends there.
    const QString stored = "profile_" + tr_("Tessamund");
    run(w.v2->login("demo@example.com", "demo12345"));
    return pmtest::waitFor(
        [&] {
            return w.v2->isLogin() && w.v2->isSubscribeValid() && !Preferences::instance().getString(stored).isEmpty();
        },
        30000);
}

}  // namespace shelltest

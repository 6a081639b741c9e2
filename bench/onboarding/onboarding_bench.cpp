// onboarding_bench [--rounds R] [--fps F]
//
// Times the onboarding's frames: for every frame of the course from the splash (0.0) to page 4
// (0.8) at F frames a second (the real course: 8 s for the full range), one frame = setting the
// position, letting pending events run (the page animations' timers) and a synchronous repaint of
// the 700 × 800 window. Frames are paced at F a second, the page animations' own timers run in
// between, and the CPU share of the whole course (frames and animation renders) is given too. The
// peer in the same run is the still screen: the same paced frames with the position held at each
// resting place. Wall time and the thread's CPU time are both given.
#include "foundation/preferences.h"
#include "gui_bench.h"
#include "model/app_theme.h"
#include "screen/introduction_animation/introduction_animation_screen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

using benchutil::statsOf, benchutil::Stats, benchutil::threadCpuMs;

int main(int argc, char **argv) {
    QTemporaryDir dir;
    benchutil::usePrivateHome(dir);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellowmere");
    QStandardPaths::setTestModeEnabled(true);
    Preferences::instance().open(dir.path() + "/preferences.ini");
    int rounds = 3, fps = 60;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--rounds") rounds = args[i + 1].toInt();
        else if (args[i] == "--fps") fps = args[i + 1].toInt();
    }

    QWidget window;
    window.resize(700, 800);
    auto *column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto *screen = new IntroductionAnimationScreen(&window);
    column->addWidget(screen);
    window.show();
    QCoreApplication::processEvents();

    std::printf(
        "| theme | what | frame wall: median / p95 / max (ms) | frame CPU: median / p95 / max (ms) | CPU share of the "
        "course | frames |\n"
        "|---|---|---|---|---|---|\n");
    for (int r = 0; r < rounds; ++r) {
        for (bool dark : {false, true}) {
            ThemeController::instance().setDark(dark);
            const int frames = qRound(0.8 * 8.0 * fps);  // 0.0 → 0.8 at the real pace
            std::vector<double> moving, movingCpu, still, stillCpu;
            auto frame = [&](double p, std::vector<double> &wall, std::vector<double> &cpu) {
                QElapsedTimer t;
                t.start();
                const double c0 = threadCpuMs();
                screen->controller()->setPosition(p);
                QCoreApplication::processEvents();
                window.repaint();
                cpu.push_back(threadCpuMs() - c0);
                wall.push_back(t.nsecsElapsed() / 1e6);
                // Sleep out the rest of the frame; the animations' timers fire meanwhile.
                const int rest = int(1000 / fps - t.elapsed());
                if (rest > 0) {
                    QEventLoop idle;
                    QTimer::singleShot(rest, &idle, &QEventLoop::quit);
                    idle.exec();
                }
            };
            auto course = [&](auto &&body) {
                QElapsedTimer t;
                t.start();
                const double c0 = threadCpuMs();
                body();
                return (threadCpuMs() - c0) / double(t.elapsed());
            };
            const double movingShare = course([&] {
                for (int f = 0; f <= frames; ++f) frame(0.8 * f / frames, moving, movingCpu);
            });
            const double stillShare = course([&] {
                for (double rest : {0.0, 0.2, 0.4, 0.6, 0.8})
                    for (int f = 0; f < frames / 5; ++f) frame(rest, still, stillCpu);
            });
            const char *theme = dark ? "dark" : "light";
            for (auto [what, w, c, share] : {std::tuple{"moving 0 → 0.8", &moving, &movingCpu, movingShare},
                                             std::tuple{"still (peer)", &still, &stillCpu, stillShare}}) {
                const Stats sw = statsOf(*w), sc = statsOf(*c);
                std::printf("| %s | %s | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f | %.1f %% | %d |\n", theme, what,
                            sw.median, sw.p95, sw.max, sc.median, sc.p95, sc.max, 100 * share, sw.count);
            }
            std::fflush(stdout);
        }
    }
    return 0;
}

#include "screen/introduction_animation/intro_motion.h"

#include <algorithm>
#include <cmath>

namespace intro {

namespace {
constexpr double kEps = 1e-9;
bool le(double a, double b) { return a <= b + kEps; }

// One coordinate of a cubic Bézier with ends 0 and 1.
double bezier(double t, double c1, double c2) {
    const double u = 1 - t;
    return 3 * u * u * t * c1 + 3 * u * t * t * c2 + t * t * t;
}

// The element moves from `from` to `to` over [begin, end].
double tween(double p, double begin, double end, double from, double to) {
    return from + (to - from) * progress(p, begin, end);
}

Action move(double from, double to) { return {Act::MoveTo, to, moveMs(from, to)}; }
}  // namespace

double fastOutSlowIn(double t) {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    // Solve x(s) = t by bisection (x is monotonic), then read y(s).
    double lo = 0, hi = 1;
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        (bezier(mid, 0.4, 0.2) < t ? lo : hi) = mid;
    }
    return bezier((lo + hi) / 2, 0.0, 1.0);
}

double progress(double p, double begin, double end) { return fastOutSlowIn((p - begin) / (end - begin)); }

int moveMs(double from, double to) { return int(std::lround(kFullRangeMs * std::abs(to - from))); }

Action nextAction(double p) {
    if (p >= -kEps && le(p, 0.2)) return move(p, 0.4);
    if (le(p, 0.4)) return move(p, 0.6);
    if (le(p, 0.6)) return move(p, 0.8);
    if (le(p, 0.8)) return {Act::PushSignup, 0, 0};
    return {};
}

Action backAction(double p) {
    if (p < -kEps || !le(p, 1.0)) return {};
    const double steps[] = {0.2, 0.4, 0.6, 0.8, 1.0};
    for (double s : steps)
        if (le(p, s)) return move(p, std::max(0.0, s - 0.2));
    return {};
}

Action skipAction(double) { return {Act::MoveTo, 0.8, int(kSkipMs)}; }

Action startAction(double p) { return move(p, 0.2); }

QPointF splashOffset(double p) { return {0, tween(p, 0, 0.2, 0, -1)}; }

QPointF pageOffset(int page, Part part, double p) {
    const double inBegin = 0.2 * (page - 1), inEnd = inBegin + 0.2;
    const double outBegin = inEnd, outEnd = outBegin + 0.2;
    const double in = progress(p, inBegin, inEnd), out = progress(p, outBegin, outEnd);
    if (part == Part::Page) {
        if (page == 1) return {-out, 1 - in};
        return {1 - in - out, 0};
    }
    // Extra offsets: how far each element trails in and leads out (0 = moves with its page).
    struct Extra {
        double inFrom, outTo;
        bool vertical;
    };
    Extra e{0, 0, false};
    switch (page) {
    case 1:
        if (part == Part::Title) return {0, -2 * (1 - in)};
        e = {0, part == Part::Text ? -2.0 : part == Part::Animation ? -4.0 : 0.0, false};
        break;
    case 2:
        e = {part == Part::Title       ? 2.0
             : part == Part::Animation ? 4.0
                                       : 0.0,
             part == Part::Title       ? -2.0
             : part == Part::Animation ? -4.0
                                       : 0.0,
             false};
        break;
    case 3:
        e = {part == Part::Text        ? 2.0
             : part == Part::Animation ? 4.0
                                       : 0.0,
             part == Part::Text        ? -2.0
             : part == Part::Animation ? -4.0
                                       : 0.0,
             false};
        break;
    case 4: e = {part == Part::Animation ? 4.0 : 2.0, 0, false}; break;
    default: return {};
    }
    return {e.inFrom * (1 - in) + e.outTo * out, 0};
}

QPointF topBarOffset(double p) { return {0, tween(p, 0, 0.2, -1, 0)}; }
QPointF skipOffset(double p) { return {tween(p, 0.6, 0.8, 0, 2), 0}; }
QPointF bottomClusterOffset(double p) { return {0, tween(p, 0, 0.2, 5, 0)}; }
QPointF loginRowOffset(double p) { return {0, tween(p, 0.6, 0.8, 5, 0)}; }

int currentDot(double p) {
    if (p >= 0.7 - kEps) return 3;
    if (p >= 0.5 - kEps) return 2;
    if (p >= 0.3 - kEps) return 1;
    return 0;
}

bool indicatorVisible(double p) { return p >= 0.2 - kEps && le(p, 0.6); }

NextButton nextButton(double p) {
    const double t = progress(p, 0.6, 0.8);
    return {58 + 200 * t, 8 + 32 * (1 - t), 38 - 38 * t, t > 0.7};
}

}  // namespace intro

#pragma once
// Pure functions of the onboarding's one position (0..1): where every part sits, how visible it is
// and how large, and where the next/back/skip actions lead. The widgets only read these.

#include <QPointF>

#include <optional>

namespace intro {

inline constexpr double kFullRangeMs = 8000;  // a move lasts this times the distance
inline constexpr double kSkipMs = 1200;
inline constexpr int kImplicitMs = 480;  // the dots' colours, their fade and the button's content switch

// Fast-out-slow-in: the cubic Bézier (0.4, 0) (0.2, 1).
double fastOutSlowIn(double t);
// The curve's progress of `p` through [begin, end]: 0 before, 1 after.
double progress(double p, double begin, double end);
// Duration of a move without an explicit one.
int moveMs(double from, double to);

enum class Act { MoveTo, PushSignup, Nothing };
struct Action {
    Act act = Act::Nothing;
    double target = 0;
    int ms = 0;  // the move's duration
    bool operator==(const Action &) const = default;
};
Action nextAction(double p);
Action backAction(double p);
Action skipAction(double p);
Action startAction(double p);

enum class Part { Page, Title, Text, Animation };
// Offset of the splash page, in multiples of its own size.
QPointF splashOffset(double p);
// Offset of page 1..4 (Part::Page), or the extra offset of one of its elements, in multiples of
// the moving element's own size.
QPointF pageOffset(int page, Part part, double p);
QPointF topBarOffset(double p);
QPointF skipOffset(double p);
QPointF bottomClusterOffset(double p);
QPointF loginRowOffset(double p);

// 0-based index of the highlighted dot.
int currentDot(double p);
bool indicatorVisible(double p);

struct NextButton {
    double width, radius, spaceBelow;
    bool signUp;  // the "Sign Up" row rather than the arrow
};
NextButton nextButton(double p);

}  // namespace intro

#!/usr/bin/env python3
"""Writes the onboarding's four page animations into assets/introduction_animation/: a padlock
inside a pulsing ring (secure), speed streaks past a moving dot (fast), a grid of app tiles that pop
in turn (apps) and a switch that turns on (easy). Run from app/resources/screens after changing it."""
import json
import os

W, H, FRAMES, FPS = 350, 250, 90, 30
INK = [0.247, 0.435, 0.847, 1]      # a mid blue: reads on the light paper and on the dark one
ACCENT = [0.945, 0.525, 0.310, 1]   # a warm orange that reads on light and dark backgrounds
SOFT = [0.129, 0.588, 0.953, 1]
CX, CY = W / 2, H / 2


def static(v):
    return {"a": 0, "k": v}


def anim(points, ease=True):
    keys = []
    for i, (t, v) in enumerate(points):
        k = {"t": t, "s": v if isinstance(v, list) else [v]}
        if i < len(points) - 1:
            k["i"] = {"x": [0.2 if ease else 1], "y": [1]}
            k["o"] = {"x": [0.4 if ease else 0], "y": [0]}
        keys.append(k)
    return {"a": 1, "k": keys}


def transform(opacity=None):
    return {"ty": "tr", "p": static([0, 0]), "a": static([0, 0]), "s": static([100, 100]),
            "r": static(0), "o": opacity or static(100)}


def group(items, name="g"):
    return {"ty": "gr", "it": items + [transform()], "nm": name}


def ellipse(w, h, pos=(0, 0), stroke=None, fill=None, width=2):
    items = [{"ty": "el", "p": static(list(pos)), "s": static([w, h]), "d": 1}]
    items += paint(stroke, fill, width)
    return group(items)


def rect(w, h, pos=(0, 0), radius=0, stroke=None, fill=None, width=2):
    items = [{"ty": "rc", "p": static(list(pos)), "s": static([w, h]), "r": static(radius), "d": 1}]
    items += paint(stroke, fill, width)
    return group(items)


def paint(stroke, fill, width):
    out = []
    if stroke:
        out.append({"ty": "st", "c": static(stroke), "o": static(100), "w": static(width), "lc": 2, "lj": 2})
    if fill:
        out.append({"ty": "fl", "c": static(fill), "o": static(100), "r": 1})
    return out


def layer(name, shapes, ind, pos=(CX, CY), opacity=None, scale=None, position=None):
    return {"ddd": 0, "ind": ind, "ty": 4, "nm": name, "sr": 1, "ip": 0, "op": FRAMES, "st": 0,
            "ks": {"o": opacity or static(100), "r": static(0), "p": position or static([pos[0], pos[1], 0]),
                   "a": static([0, 0, 0]), "s": scale or static([100, 100, 100])},
            "shapes": shapes, "bm": 0}


def doc(name, layers):
    # Lottie draws the first layer on top.
    return {"v": "5.7.4", "fr": FPS, "ip": 0, "op": FRAMES, "w": W, "h": H, "nm": name, "ddd": 0,
            "assets": [], "layers": layers}


def secure():
    # Within a layer the first shape is drawn on top.
    lock = [ellipse(12, 12, pos=(0, 14), fill=ACCENT), rect(6, 16, pos=(0, 26), radius=3, fill=ACCENT),
            rect(70, 56, pos=(0, 18), radius=10, fill=INK), rect(44, 50, pos=(0, -16), radius=22, stroke=INK, width=9)]
    ring = [ellipse(150, 150, stroke=SOFT, width=3)]
    return doc("secure", [
        layer("lock", lock, 1, scale=anim([(0, [100, 100, 100]), (45, [108, 108, 100]), (FRAMES, [100, 100, 100])])),
        layer("ring", ring, 2, opacity=anim([(0, 90), (FRAMES, 0)]),
              scale=anim([(0, [60, 60, 100]), (FRAMES, [140, 140, 100])])),
        layer("halo", [ellipse(150, 150, fill=SOFT)], 3, opacity=static(12)),
    ])


def fast():
    layers = [layer("dot", [ellipse(46, 46, fill=ACCENT)], 1,
                    position=anim([(0, [CX - 60, CY, 0]), (45, [CX + 60, CY, 0]), (FRAMES, [CX - 60, CY, 0])]))]
    for i, (y, w) in enumerate([(-50, 120), (-18, 170), (18, 150), (50, 110)]):
        shift = (i * 23) % FRAMES
        xs = [(0, CX + 120 - shift * 3), (FRAMES - shift, CX - 200), (FRAMES - shift + 0.01, CX + 200), (FRAMES, CX + 120 - shift * 3)]
        xs = [(t, x) for t, x in xs if 0 <= t <= FRAMES]
        layers.append(layer("streak%d" % i, [rect(w, 8, radius=4, fill=INK)], i + 2, opacity=static(70),
                            position=anim([(t, [x, CY + y, 0]) for t, x in xs], ease=False)))
    return doc("fast", layers)


def apps():
    layers = []
    ind = 1
    for r in range(2):
        for c in range(3):
            n = r * 3 + c
            t0 = n * 10
            s = [(0, [100, 100, 100])] if t0 == 0 else [(0, [100, 100, 100]), (t0, [100, 100, 100])]
            s += [(t0 + 8, [120, 120, 100]), (t0 + 20, [100, 100, 100]), (FRAMES, [100, 100, 100])]
            colour = ACCENT if n % 2 == 0 else INK
            layers.append(layer("tile%d" % n, [rect(56, 56, radius=14, fill=colour)], ind,
                                pos=(CX + (c - 1) * 76, CY + (r - 0.5) * 76), scale=anim(s)))
            ind += 1
    return doc("apps", layers)


def easy():
    knob = layer("knob", [ellipse(64, 64, fill=[1, 1, 1, 1])], 1,
                 position=anim([(0, [CX - 46, CY, 0]), (20, [CX - 46, CY, 0]), (40, [CX + 46, CY, 0]),
                                (70, [CX + 46, CY, 0]), (FRAMES, [CX - 46, CY, 0])]))
    on = layer("on", [rect(180, 84, radius=42, fill=ACCENT)], 2,
               opacity=anim([(0, 0), (20, 0), (40, 100), (70, 100), (FRAMES, 0)]))
    off = layer("off", [rect(180, 84, radius=42, fill=INK)], 3, opacity=static(35))
    return doc("easy", [knob, on, off])


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "introduction_animation")
    os.makedirs(out, exist_ok=True)
    for name, build in [("animation_secure", secure), ("animation_fast", fast), ("animation_apps", apps),
                        ("animation_easy", easy)]:
        with open(os.path.join(out, name + ".json"), "w") as f:
            json.dump(build(), f, separators=(",", ":"))

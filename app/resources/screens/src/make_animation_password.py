#!/usr/bin/env python3
"""Writes assets/images/animation_password.json: a padlock whose shackle drops shut while four
password dots appear one by one, then opens again. Run from app/resources/screens after changing it."""
import json

W, H, FRAMES = 400, 240, 120
GREEN = [0.278, 0.914, 0.522, 1]
DARK = [0.12, 0.16, 0.22, 1]
CX = W / 2


def static(v):
    return {"a": 0, "k": v}


def anim(points):
    keys = []
    for i, (t, v) in enumerate(points):
        k = {"t": t, "s": v if isinstance(v, list) else [v]}
        if i < len(points) - 1:
            k["i"] = {"x": [0.4], "y": [1]}
            k["o"] = {"x": [0.6], "y": [0]}
        keys.append(k)
    return {"a": 1, "k": keys}


def transform():
    return {"ty": "tr", "p": static([0, 0]), "a": static([0, 0]), "s": static([100, 100]), "r": static(0),
            "o": static(100)}


def layer(name, shapes, ind, pos, opacity=None, scale=None):
    return {"ddd": 0, "ind": ind, "ty": 4, "nm": name, "sr": 1, "ip": 0, "op": FRAMES, "st": 0,
            "ks": {"o": opacity or static(100), "r": static(0), "p": pos, "a": static([0, 0, 0]),
                   "s": scale or static([100, 100, 100])},
            "shapes": shapes, "bm": 0}


def group(items):
    return {"ty": "gr", "it": items + [transform()], "nm": "g"}


def fill(c):
    return {"ty": "fl", "c": static(c), "o": static(100), "r": 1}


def stroke(c, w):
    return {"ty": "st", "c": static(c), "o": static(100), "w": static(w), "lc": 2, "lj": 2}


layers = []
# Shackle: an upside-down U above the body; it rises to open and drops to close.
shackle = {"ty": "sh", "ks": static({"c": False,
                                     "v": [[-26, 30], [-26, -8], [0, -34], [26, -8], [26, 30]],
                                     "i": [[0, 0], [0, 0], [-14, 0], [0, -14], [0, 0]],
                                     "o": [[0, 0], [0, -14], [14, 0], [0, 0], [0, 0]]})}
lift = anim([(0, [CX, 70, 0]), (20, [CX, 70, 0]), (34, [CX, 84, 0]), (96, [CX, 84, 0]), (110, [CX, 70, 0]),
             (FRAMES, [CX, 70, 0])])
layers.append(layer("shackle", [group([shackle, stroke(GREEN, 10)])], 3, lift))
# Body with a keyhole.
body = group([{"ty": "rc", "p": static([0, 0]), "s": static([96, 74]), "r": static(14)}, fill(GREEN)])
hole = group([{"ty": "el", "p": static([0, -6]), "s": static([16, 16])},
              {"ty": "rc", "p": static([0, 6]), "s": static([7, 18]), "r": static(3)}, fill(DARK)])
layers.insert(0, layer("body", [hole, body], 2, static([CX, 132, 0])))
# Four dots typed in turn once the lock is shut.
for i in range(4):
    t0 = 40 + i * 10
    o = anim([(0, 0), (t0, 0), (t0 + 6, 100), (96, 100), (104, 0), (FRAMES, 0)])
    s = anim([(0, [40, 40, 100]), (t0, [40, 40, 100]), (t0 + 8, [100, 100, 100]), (FRAMES, [100, 100, 100])])
    dot = group([{"ty": "el", "p": static([0, 0]), "s": static([14, 14])}, fill(GREEN)])
    layers.append(layer("dot%d" % i, [dot], 4 + i, static([CX - 45 + i * 30, 202, 0]), opacity=o, scale=s))

doc = {"v": "5.7.4", "fr": 30, "ip": 0, "op": FRAMES, "w": W, "h": H, "nm": "animation_password",
       "ddd": 0, "assets": [], "layers": layers}
with open("assets/images/animation_password.json", "w") as f:
    json.dump(doc, f, separators=(",", ":"))

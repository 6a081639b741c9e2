#!/usr/bin/env python3
"""Writes assets/images/animation_map.json: ripples spreading from the centre over a faint globe
grid, with a few blinking nodes. Run from app/resources/screens after changing it."""
import json

W, H, FRAMES = 400, 240, 120
BLUE = [0.129, 0.588, 0.953, 1]
CX, CY = W / 2, H / 2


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


def transform(pos=(0, 0), scale=None, opacity=None):
    return {"ty": "tr", "p": static(list(pos)), "a": static([0, 0]),
            "s": scale or static([100, 100]), "r": static(0), "o": opacity or static(100)}


def layer(name, shapes, opacity=None, scale=None, ind=1):
    return {"ddd": 0, "ind": ind, "ty": 4, "nm": name, "sr": 1, "ip": 0, "op": FRAMES, "st": 0,
            "ks": {"o": opacity or static(100), "r": static(0), "p": static([CX, CY, 0]),
                   "a": static([0, 0, 0]), "s": scale or static([100, 100, 100])},
            "shapes": shapes, "bm": 0}


def ellipse(w, h, stroke=None, fill=None, width=1.5, pos=(0, 0), opacity=None):
    items = [{"ty": "el", "p": static(list(pos)), "s": static([w, h]), "d": 1}]
    if stroke:
        items.append({"ty": "st", "c": static(stroke), "o": static(100), "w": static(width), "lc": 2, "lj": 2})
    if fill:
        items.append({"ty": "fl", "c": static(fill), "o": static(100), "r": 1})
    items.append(transform(pos=(0, 0), opacity=opacity))
    return {"ty": "gr", "it": items, "nm": "g"}


layers = []
ind = 1
# Globe grid: a circle with meridians and parallels, faint.
grid = [ellipse(200, 200, stroke=BLUE), ellipse(100, 200, stroke=BLUE), ellipse(200, 90, stroke=BLUE),
        ellipse(200, 160, stroke=BLUE), ellipse(30, 200, stroke=BLUE)]
layers.append(layer("grid", grid, opacity=static(22), ind=ind)); ind += 1
# Three ripples, a third of the loop apart.
for n in range(3):
    start = n * FRAMES // 3
    pts_s, pts_o = [], []
    for t in range(0, FRAMES + 1, FRAMES // 3):
        pass
    phase = lambda f: ((f - start) % FRAMES) / FRAMES
    # Piecewise: grow from 10% to 100% and fade out over one loop, restarting at `start`.
    s_keys, o_keys = [], []
    if start == 0:
        s_keys = [(0, [10, 10, 100]), (FRAMES, [100, 100, 100])]
        o_keys = [(0, 70), (FRAMES, 0)]
    else:
        mid_scale = 10 + 90 * (FRAMES - start) / FRAMES
        mid_op = 70 * start / FRAMES
        s_keys = [(0, [mid_scale, mid_scale, 100]), (start - 0.01, [100, 100, 100]),
                  (start, [10, 10, 100]), (FRAMES, [mid_scale, mid_scale, 100])]
        o_keys = [(0, mid_op), (start - 0.01, 0), (start, 70), (FRAMES, mid_op)]
    ring = [ellipse(230, 230, stroke=BLUE, width=2.5)]
    layers.append(layer("ripple%d" % n, ring, opacity=anim(o_keys), scale=anim(s_keys), ind=ind)); ind += 1
# Nodes that blink in turn.
nodes = [(-70, -40), (60, -55), (85, 25), (-40, 50), (20, 10), (-95, 5)]
for i, (x, y) in enumerate(nodes):
    t0 = (i * 20) % FRAMES
    o = [(0, 25), (t0, 25), (min(t0 + 15, FRAMES), 100), (min(t0 + 40, FRAMES), 25), (FRAMES, 25)]
    o = sorted({k: v for k, v in o}.items())
    dot = [ellipse(7, 7, fill=BLUE, pos=(x, y)), ellipse(15, 15, stroke=BLUE, width=1, pos=(x, y))]
    layers.append(layer("node%d" % i, dot, opacity=anim(o), ind=ind)); ind += 1

doc = {"v": "5.7.4", "fr": 30, "ip": 0, "op": FRAMES, "w": W, "h": H, "nm": "animation_map",
       "ddd": 0, "assets": [], "layers": layers}
with open("assets/images/animation_map.json", "w") as f:
    json.dump(doc, f, separators=(",", ":"))

#!/usr/bin/env python3
"""Medians of bench/conn/run.sh's rr.tsv (and tp.tsv), and per-round ratios of ours to the peer."""
import csv, os, statistics, sys

out = sys.argv[1]
rows = list(csv.DictReader(open(os.path.join(out, 'rr.tsv')), delimiter='\t'))
by = {}
for r in rows:
    by.setdefault(r['path'], []).append(r)
med = lambda xs: statistics.median(xs) if xs else float('nan')
print(open(os.path.join(out, 'meta.txt')).read().strip().replace('\n', '  \n'))
print()
if rows:
    print('| path | req/s median (min-max) | CPU us/req median (min-max) | context switches/req | p50 / p99 us | errors |')
    print('|---|---|---|---|---|---|')
    for p, rs in by.items():
        rps = [float(r['rps']) for r in rs]
        cpu = [float(r['cpu_us_per_req']) for r in rs]
        sw = [float(r['switches_per_req']) for r in rs]
        print(f"| {p} | {med(rps):,.0f} ({min(rps):,.0f}-{max(rps):,.0f}) | {med(cpu):.1f} ({min(cpu):.1f}-{max(cpu):.1f}) | "
              f"{med(sw):.2f} | {med([float(r['p50_us']) for r in rs]):.0f} / {med([float(r['p99_us']) for r in rs]):.0f} | "
              f"{sum(int(r['err']) for r in rs)} |")
    print()
    rounds = {}
    for r in rows:
        rounds.setdefault(r['round'], {})[r['path']] = r
    def ratio(a, b, key):
        xs = [float(v[a][key]) / float(v[b][key]) for v in rounds.values() if a in v and b in v and float(v[b][key]) > 0]
        return (med(xs), min(xs), max(xs)) if xs else None
    def diff(a, b, key):
        xs = [float(v[a][key]) - float(v[b][key]) for v in rounds.values() if a in v and b in v]
        return (med(xs), min(xs), max(xs)) if xs else None
    print('| comparison (per round, median (min-max)) | value |')
    print('|---|---|')
    for a, b in (('ours-socks', 'microsocks'), ('ours-ss', 'ss-local'), ('ours-socks-name', 'microsocks-name'),
                 ('before-socks', 'microsocks'), ('before-ss', 'ss-local'), ('ours-socks', 'before-socks'), ('ours-ss', 'before-ss')):
        for key, label in (('cpu_us_per_req', 'CPU/req'), ('rps', 'req/s')):
            x = ratio(a, b, key)
            if x: print(f'| {a} / {b}, {label} | {x[0]:.2f}x ({x[1]:.2f}-{x[2]:.2f}) |')
    for a, b in (('ours-socks-name', 'ours-socks'), ('microsocks-name', 'microsocks'), ('before-socks-name', 'before-socks')):
        x = diff(a, b, 'cpu_us_per_req')
        if x: print(f'| {a} - {b}, CPU/req | {x[0]:+.1f} us ({x[1]:+.1f} to {x[2]:+.1f}) |')
tp = os.path.join(out, 'tp.tsv')
if os.path.exists(tp):
    t = list(csv.DictReader(open(tp), delimiter='\t'))
    print()
    print('| path | MiB/s median (min-max) | CPU s/GiB median (min-max) |')
    print('|---|---|---|')
    g = {}
    for r in t: g.setdefault(r['path'], []).append(r)
    for p, rs in g.items():
        s = [float(r['MiB_s']) for r in rs]; c = [float(r['s_per_GiB']) for r in rs]
        print(f'| {p} | {med(s):,.0f} ({min(s):,.0f}-{max(s):,.0f}) | {med(c):.2f} ({min(c):.2f}-{max(c):.2f}) |')

#!/usr/bin/python3
"""Draws cost per request against spool size as an SVG.

Usage: plot.py OUT.svg FILES:FLOOR_US:FORMSPOOL_US ...
"""
import math
import sys

out, points = sys.argv[1], [tuple(float(v) for v in p.split(":")) for p in sys.argv[2:]]
width, height, left, bottom, top, right = 560, 320, 70, 50, 20, 130
xs = [math.log10(files + 1) for files, _, _ in points]
ymax = max(max(f, s) for _, f, s in points) * 1.15


def x(v):
    return left + (v - min(xs)) / (max(xs) - min(xs)) * (width - left - right)


def y(v):
    return height - bottom - v / ymax * (height - bottom - top)


parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
         'font-family="sans-serif" font-size="12">',
         f'<rect width="{width}" height="{height}" fill="white"/>',
         f'<line x1="{left}" y1="{y(0)}" x2="{width - right}" y2="{y(0)}" stroke="black"/>',
         f'<line x1="{left}" y1="{y(0)}" x2="{left}" y2="{top}" stroke="black"/>',
         f'<text x="{(left + width - right) / 2}" y="{height - 10}" text-anchor="middle">'
         'files already in the spool</text>',
         f'<text x="15" y="{(top + height - bottom) / 2}" text-anchor="middle" '
         f'transform="rotate(-90 15 {(top + height - bottom) / 2})">µs per request</text>']
for i in range(5):
    v = ymax / 1.15 * i / 4
    parts.append(f'<text x="{left - 6}" y="{y(v) + 4}" text-anchor="end">{v:.0f}</text>')
for (files, _, _), xv in zip(points, xs):
    parts.append(f'<text x="{x(xv)}" y="{y(0) + 16}" text-anchor="middle">{files:.0f}</text>')
for column, colour, label in ((1, "#888", "floor"), (2, "#c33", "formspool")):
    line = " ".join(f"{x(xv)},{y(p[column])}" for p, xv in zip(points, xs))
    parts.append(f'<polyline points="{line}" fill="none" stroke="{colour}" stroke-width="2"/>')
    for p, xv in zip(points, xs):
        parts.append(f'<circle cx="{x(xv)}" cy="{y(p[column])}" r="3" fill="{colour}"/>')
    ly = top + 20 * column
    parts.append(f'<line x1="{width - right + 15}" y1="{ly}" x2="{width - right + 35}" y2="{ly}" '
                 f'stroke="{colour}" stroke-width="2"/>')
    parts.append(f'<text x="{width - right + 40}" y="{ly + 4}">{label}</text>')
parts.append("</svg>")
open(out, "w").write("\n".join(parts) + "\n")

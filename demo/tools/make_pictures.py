#!/usr/bin/env python3
"""Draws the demo's button template and bitmap font (demo/site/_button.gif,
demo/site/_font.gif) with Pillow. The committed files came from this script;
run it again only to change them.

The font is one glyph cell per alphabet character, stacked vertically: cell
i spans rows i*H .. i*H+H-1, its first row is not part of the glyph, and
pixels in the transparent colour are background (what gif_template reads).
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site")
ALPHABET = (" ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
            ".,:;!?-+'()/&")
CELL = 12           # cell height: 1 spacer row and 11 glyph rows
SPACE = 4           # advance of the space
WIDTH = 8

GREY = (192, 192, 192)      # the face the page recolours
DARK = (64, 64, 64)         # the border, kept
WHITE = (255, 255, 255)


def font():
    bitmap = ImageFont.load_default()
    im = Image.new("P", (WIDTH, CELL * len(ALPHABET)), 0)
    im.putpalette([0, 0, 0, 255, 255, 255] + [0] * (256 * 3 - 6))
    draw = ImageDraw.Draw(im)
    for i, ch in enumerate(ALPHABET):
        if ch != " ":
            draw.text((0, i * CELL + 1), ch, fill=1, font=bitmap)
    # Row i*CELL is the spacer: nothing of a glyph may stand there.
    px = im.load()
    for i in range(len(ALPHABET)):
        for x in range(WIDTH):
            px[x, i * CELL] = 0
    im.save(os.path.join(SITE, "_font.gif"), "GIF", transparency=0, optimize=False)


def button():
    w, h = 120, 28
    im = Image.new("P", (w, h), 0)
    im.putpalette([*GREY, *DARK, *WHITE] + [0] * (256 * 3 - 9))
    draw = ImageDraw.Draw(im)
    draw.rectangle([0, 0, w - 1, h - 1], outline=1, fill=0)
    draw.rectangle([1, 1, w - 2, 2], fill=2)   # a highlight along the top
    im.save(os.path.join(SITE, "_button.gif"), "GIF", optimize=False)


if __name__ == "__main__":
    font()
    button()
    sys.exit(0)

#!/usr/bin/env python3
"""imgsize on files written by real encoders (Pillow, through libjpeg and
its own GIF writer), against the size Pillow reads back: baseline and
progressive JPEGs of several colour models and sizes, one with a camera's
preview image in its Exif segment, and animated GIFs whose frames do not
cover the whole screen."""
import io
import os
import random
import struct
import sys
import tempfile

from PIL import Image, ImageFile

from run_vestra import report, run_page


def noise(mode, size, rng):
    bands = len(Image.new(mode, (1, 1)).getbands())
    return Image.frombytes(mode, size, rng.randbytes(size[0] * size[1] * bands))


def with_exif_preview(jpeg, preview):
    # APP1 "Exif": a TIFF header, an empty IFD0 and an IFD1 pointing at the
    # preview JPEG, which has a frame header of its own ahead of the main one.
    ifd1 = 8 + 2 + 4
    data_at = ifd1 + 2 + 2 * 12 + 4
    tiff = (b"II*\x00" + struct.pack("<I", 8) + struct.pack("<HI", 0, ifd1)
            + struct.pack("<H", 2)
            + struct.pack("<HHII", 0x0201, 4, 1, data_at)
            + struct.pack("<HHII", 0x0202, 4, 1, len(preview))
            + struct.pack("<I", 0) + preview)
    body = b"Exif\x00\x00" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:]


def encoded(image, fmt, **options):
    buf = io.BytesIO()
    image.save(buf, fmt, **options)
    return buf.getvalue()


def main():
    binary = sys.argv[1]
    ImageFile.MAXBLOCK = 1 << 26  # progressive noise needs a large output buffer
    rng = random.Random(11)
    files = {}
    sizes = [(1, 1), (17, 9), (640, 480), (480, 640), (40000, 3), (2, 65500), (65500, 1), (257, 256)]
    for i, size in enumerate(sizes):
        mode = ("RGB", "L", "CMYK")[i % 3]
        image = noise(mode, size, rng)
        files["base%d.jpg" % i] = encoded(image, "JPEG", quality=90)
        files["prog%d.JPG" % i] = encoded(image, "JPEG", progressive=True, quality=50)
    main_image = noise("RGB", (1200, 800), rng)
    preview = encoded(main_image.resize((160, 120)), "JPEG")
    files["camera.jpg"] = with_exif_preview(encoded(main_image, "JPEG"), preview)
    for i, size in enumerate([(1, 1), (320, 200), (999, 77)]):
        frames = [noise("P", size, rng) for _ in range(3)]
        # a last frame one pixel away from the one before: the writer crops
        # it to a descriptor smaller than the screen
        last = frames[-1].copy()
        last.putpixel((size[0] // 2, size[1] // 2), (last.getpixel((0, 0)) + 1) % 256)
        frames.append(last)
        files["anim%d.gif" % i] = encoded(frames[0], "GIF", save_all=True,
                                          append_images=frames[1:], duration=50, loop=0)

    failures, total = [], 0
    with tempfile.TemporaryDirectory(prefix="vestra-img-") as d:
        names = sorted(files)
        for name in names:
            with open(os.path.join(d, name), "wb") as f:
                f.write(files[name])
        page = "^optimize[no]" + "\n".join("^imgsize[%s]^item[0] ^item[1]" % n for n in names)
        got = run_page(binary, d, page).split("\n")
        for name, line in zip(names, got + [""] * len(names)):
            total += 1
            with Image.open(os.path.join(d, name)) as im:
                want = "%d %d" % im.size
            if line != want:
                failures.append("%s: Pillow reads %s, imgsize gave %r" % (name, want, line))
    return report(failures, total)


if __name__ == "__main__":
    sys.exit(main())

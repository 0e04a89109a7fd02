#!/usr/bin/env python3
"""Writes the input files of dorvex-prep's tests into the folder argv[1].

Images are made with Pillow (PNG, JPEG) or, for 16-bit PNG, written here
byte by byte; beside each, NAME.expect.ppm holds its pixels as an
independent decoder (Pillow, or the samples themselves) sees them. Also
damaged files, an image with transparency and indexed PNG palettes (with
NAME.expect.pal, the 768 bytes a PCX palette should carry).
"""
import io
import os
import struct
import subprocess
import sys
import zlib

from PIL import Image

out = sys.argv[1]
W, H = 37, 23


def path(name):
    return os.path.join(out, name)


def ppm(name, width, height, maxval, samples):
    head = b"P6\n%d %d\n%d\n" % (width, height, maxval)
    fmt = ">%dH" % len(samples) if maxval > 255 else "%dB" % len(samples)
    with open(path(name), "wb") as f:
        f.write(head + struct.pack(fmt, *samples))


def expect(name, im):
    rgb = im.convert("RGB")
    ppm(name + ".expect.ppm", rgb.width, rgb.height, 255, list(rgb.tobytes()))


def picture():
    im = Image.new("RGB", (W, H))
    im.putdata([((x * 7 + y * 13) % 256, (x * y * 3 + 50) % 256, (255 - x * 5 - y) % 256)
                for y in range(H) for x in range(W)])
    return im


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png16(name, color_type, channels, samples):
    rows = b""
    per_row = W * channels
    for y in range(H):
        rows += b"\0" + struct.pack(">%dH" % per_row, *samples[y * per_row:(y + 1) * per_row])
    data = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 16, color_type, 0, 0, 0))
    data += png_chunk(b"IDAT", zlib.compress(rows)) + png_chunk(b"IEND", b"")
    with open(path(name), "wb") as f:
        f.write(data)


def save(im, name, **kw):
    im.save(path(name), **kw)
    expect(name, Image.open(path(name)))


im = picture()
save(im, "rgb8.png")
save(im.convert("RGBA"), "rgba_opaque.png")
save(im.quantize(200), "palette.png")
save(im.convert("L"), "gray8.png")
save(im.convert("1"), "gray1.png")
save(im, "rgb.jpg", quality=85)
save(im.convert("L"), "gray.jpg", quality=85)
save(im, "progressive.jpg", quality=70, progressive=True)
save(im, "subsampled.jpg", quality=90, subsampling=2)

# Interlaced (Adam7), by netpbm: Pillow writes no interlaced PNG.
with open(path("rgb8.png.expect.ppm"), "rb") as f:
    source = f.read()
with open(path("interlaced.png"), "wb") as f:
    subprocess.run(["pnmtopng", "-interlace"], input=source, stdout=f, check=True)
with open(path("interlaced.png.expect.ppm"), "wb") as f:
    f.write(source)

# 16-bit samples; their expectation is the samples themselves.
rgb16 = [(x * 1777 + y * 4099 + c * 20000) % 65536 for y in range(H) for x in range(W) for c in range(3)]
png16("rgb16.png", 2, 3, rgb16)
ppm("rgb16.png.expect.ppm", W, H, 65535, rgb16)
gray16 = [(x * 1777 + y * 4099) % 65536 for y in range(H) for x in range(W)]
png16("gray16.png", 0, 1, gray16)
ppm("gray16.png.expect.ppm", W, H, 65535, [s for s in gray16 for _ in range(3)])

# Damaged and refused files.
with open(path("rgb8.png"), "rb") as f:
    good_png = f.read()
with open(path("cut.png"), "wb") as f:
    f.write(good_png[:len(good_png) // 2])
bad_crc = bytearray(good_png)
bad_crc[29] ^= 0xFF  # the IHDR chunk's CRC
with open(path("crc.png"), "wb") as f:
    f.write(bytes(bad_crc))
with open(path("rgb.jpg"), "rb") as f:
    good_jpeg = f.read()
with open(path("cut.jpg"), "wb") as f:
    f.write(good_jpeg[:len(good_jpeg) // 2])
Image.new("CMYK", (8, 8), (10, 20, 30, 40)).save(path("cmyk.jpg"))
# Scan data overwritten with bytes that are no Huffman code, and no marker.
corrupt = bytearray(good_jpeg)
scan = corrupt.index(b"\xff\xda") + 40
corrupt[scan:scan + 64] = b"\xff\x00" * 32
with open(path("corrupt.jpg"), "wb") as f:
    f.write(bytes(corrupt))
alpha = im.convert("RGBA")
alpha.putpixel((3, 4), (1, 2, 3, 128))
alpha.save(path("transparent.png"))

# Indexed PNG palettes: 256 colors, and 16.
for name, count in (("indexed256.png", 256), ("indexed16.png", 16)):
    colors = [((i * 37) % 256, (i * 101 + 7) % 256, (255 - i) % 256) for i in range(count)]
    p = Image.new("P", (count, 1))
    p.putpalette([v for c in colors for v in c])
    p.putdata(list(range(count)))
    p.save(path(name), optimize=False)
    with open(path(name + ".expect.pal"), "wb") as f:
        f.write(bytes(v for c in colors for v in c) + bytes(3 * (256 - count)))

#!/usr/bin/env python3
"""Writes the seed corpus of dorvex-prep's fuzz targets into corpus/prep_*/.

Tiny files of each kind, good and damaged: PNG and JPEG made by Pillow
(Debian's python3-pil: run with /usr/bin/python3), PPM, PAM, TGA and palette
files made byte by byte.
"""
import io
import os
import struct

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", "prep_" + target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def picture(mode, size=(4, 3)):
    im = Image.new("RGB", size)
    im.putdata([((x * 60) % 256, (y * 90) % 256, (x * y * 40) % 256) for y in range(size[1]) for x in range(size[0])])
    return im.convert(mode) if mode != "RGB" else im


def encoded(im, fmt, **kw):
    b = io.BytesIO()
    im.save(b, fmt, **kw)
    return b.getvalue()


png = {
    "rgb": encoded(picture("RGB"), "PNG"),
    "rgba": encoded(picture("RGBA"), "PNG"),
    "gray": encoded(picture("L"), "PNG"),
    "bits1": encoded(picture("1"), "PNG"),
    "palette": encoded(picture("RGB").quantize(5), "PNG"),
    "gray16": encoded(picture("I").point(lambda v: v * 200).convert("I;16"), "PNG"),
}
png["cut"] = png["rgb"][:40]
for name, data in png.items():
    write("png", name, data)

jpeg = {
    "rgb": encoded(picture("RGB", (9, 7)), "JPEG", quality=50),
    "gray": encoded(picture("L", (9, 7)), "JPEG", quality=50),
    "progressive": encoded(picture("RGB", (17, 9)), "JPEG", quality=40, progressive=True),
}
jpeg["cut"] = jpeg["rgb"][: len(jpeg["rgb"]) // 2]
for name, data in jpeg.items():
    write("jpeg", name, data)

samples = bytes(range(0, 36 * 7, 7))
write("pnm", "ppm8", b"P6\n# c\n4 3\n255\n" + samples)
write("pnm", "ppm16", b"P6 2 2 65535\n" + bytes(range(24)))
write("pnm", "ppm_maxval", b"P6\n2 1\n20\n" + bytes([1, 2, 3, 20, 21, 0]))
write("pnm", "pam_rgba", b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + bytes(range(0, 160, 10)))
write("pnm", "pam_gray16", b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\nENDHDR\n" + bytes(4))
write("pnm", "pam_gray_alpha", b"P7\nWIDTH 1\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" + bytes([9, 255, 9, 0]))
write("pnm", "cut", b"P6\n4 3\n255\n" + samples[:10])


def tga(image_type, depth, descriptor, data, width=2, height=2, id_bytes=b"", color_map=None):
    cmap_type, length, bits, table = (0, 0, 0, b"") if color_map is None else (1, len(color_map) // 3, 24, color_map)
    head = struct.pack("<BBBHHBHHHHBB", len(id_bytes), cmap_type, image_type, 0, length, bits, 0, 0, width, height,
                       depth, descriptor)
    return head + id_bytes + table + data


write("tga", "t24", tga(2, 24, 0x20, bytes(range(12))))
write("tga", "t32_alpha_bottom", tga(2, 32, 0x08, bytes(range(16))))
write("tga", "t16_alpha_bit", tga(2, 16, 0x21, bytes([0x1F, 0x80, 0xE0, 0x03, 0x00, 0x7C, 0xFF, 0xFF])))
write("tga", "t15_right_to_left", tga(2, 15, 0x30, bytes(8), id_bytes=b"id"))
write("tga", "rle24", tga(10, 24, 0x20, bytes([0x81, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9])))
write("tga", "rle16_across_rows", tga(10, 16, 0x00, bytes([0x83, 0x34, 0x12])))
write("tga", "color_map", tga(2, 24, 0x20, bytes(12), color_map=bytes(6)))
write("tga", "cut", tga(2, 24, 0x20, bytes(5)))

colors = bytes((i * 7) % 256 for i in range(768))
write("palette", "act768", colors)
write("palette", "act772", colors + bytes([0, 16, 0, 2]))
write("palette", "jasc", b"JASC-PAL\r\n0100\r\n3\r\n0 0 0\r\n255 255 255\r\n12 34 56\r\n")
write("palette", "gimp", b"GIMP Palette\nName: x\nColumns: 4\n# c\n  0   0   0\tblack\n255 255 255 white\n")
write("palette", "png_indexed", png["palette"])
write("palette", "bad_line", b"JASC-PAL\n0100\n2\n1 2\n")

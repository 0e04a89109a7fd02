#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into corpus/<target>/.

Each seed is a tiny file made by hand from the formats: TGA files that pass
and fail each header check, palette files around the 768-byte limit, and
batch descriptions (see fuzz_batch.cpp) mixing good, bad and odd entries.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def tga(width, height, depth=16, descriptor=0x20, id_bytes=b"", words=None, cut=None):
    if words is None:
        words = [(i * 0x0421 + 7) & 0xFFFF for i in range(width * height)]
    data = struct.pack("<BBBHHBHHHHBB", len(id_bytes), 0, 2, 0, 0, 0, 0, 0, width, height, depth, descriptor)
    data += id_bytes + b"".join(struct.pack("<H", w) for w in words)
    return data if cut is None else data[:cut]


def pcx_palette_file(total, header=(10, 5, 1, 8)):
    body = bytes(header) + bytes(max(0, total - 4))
    body = bytearray(body[:total])
    for k in range(min(768, total)):
        body[total - 768 + k if total >= 768 else k] = (k * 7) & 0xFF
    return bytes(body)


def batch(flags, entries):
    out = bytearray([flags])
    for kind, name, content in entries:
        out.append(kind << 6 | (len(name) - 1))
        out += name
        if kind < 2:
            out += struct.pack("<H", len(content)) + content
    return bytes(out)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


tga_seeds = {
    "top_first_2x1": tga(2, 1),
    "bottom_first_4x3": tga(4, 3, descriptor=0x00),
    "bottom_first_08_odd_3x2_15bit": tga(3, 2, depth=15, descriptor=0x08),
    "id_field_2x2": tga(2, 2, id_bytes=b"abc"),
    "long_runs_130x1": tga(130, 1, words=[0x7FFF] * 64 + [0x8000] * 66),
    "high_indices_8x1": tga(8, 1, words=[0x7C00, 0x03E0, 0x001F, 0xFFFF, 0x7FFF, 0, 0x4210, 0x2108]),
    "width_zero": tga(0, 5),
    "width_one": tga(1, 5),
    "height_zero": tga(4, 0),
    "header_cut": tga(2, 1, cut=10),
    "pixels_cut": tga(4, 4, cut=30),
    "descriptor_21": tga(2, 1, descriptor=0x21),
    "depth_24": tga(2, 1, depth=24),
    "stated_65535_square": tga(65535, 65535, words=[]),
    "empty": b"",
}
for name, data in tga_seeds.items():
    write("tga", name, data)

palette_seeds = {
    "header_and_palette_896": pcx_palette_file(896),
    "exactly_768": pcx_palette_file(768),
    "short_767": pcx_palette_file(767),
    "three_bytes": bytes([10, 5, 1]),
    "version_3": pcx_palette_file(896, header=(10, 3, 1, 8)),
    "empty": b"",
}
for name, data in palette_seeds.items():
    write("palette", name, data)

good = tga(4, 2)
batch_seeds = {
    "one_good_file": batch(0x00, [(0, b"a.tga", good)]),
    "good_bad_and_odd": batch(0x01 | 0x20, [
        (0, b"b.TGA", good), (0, b"c.bmp", good), (0, b"d.tga", tga(2, 1, depth=24)),
        (2, b"e.tga", b""), (3, b"f.tga", b""), (3, b"g.tga", b""), (0, b".h.tga", good)]),
    "palette_from_first": batch(0x04, [(0, b"pal.pcx", pcx_palette_file(900)), (0, b"x.tga", good)]),
    "output_is_a_directory": batch(0x10, [(0, b"p.tga", good), (2, b"P.pcx", b"")]),
    "odd_names": batch(0x50, [(0, b"100% %s\n\xff\xfe.tga", good), (0, b"sp ace.tga.x", good)]),
    "missing_palette_and_dir": batch(0x08 | 0x02 | 0x70, [(0, b"q.tga", good)]),
    "threaded_batch": batch(0x80 | 0x10, [
        (0, b"a.tga", good), (0, b"b.tga", tga(2, 1, depth=24)), (0, b"c.tga", good), (2, b"C.pcx", b""),
        (0, b"d.tga", good), (0, b"e.tga", good)]),
    "threaded_plain_with_palette": batch(0x80 | 0x04 | 0x01, [
        (0, b"pal.pcx", pcx_palette_file(900)), (0, b"x.tga", good), (0, b"y.tga", good)]),
    # found_empty_last_name: kept as the fuzzer found it (a description whose
    # last name is cut off by the end of the input).
}
for name, data in batch_seeds.items():
    write("batch", name, data)


def quantize(threads, no_dither, palette, tuning_a, tuning_b, error, cut1, cut2, words):
    head = bytes([(threads - 1) | (16 if no_dither else 0), palette, tuning_a, tuning_b,
                  *[(e + 63) % 125 for e in error], cut1, cut2])
    return head + b"".join(struct.pack("<H", w & 0xFFFF) for w in words)


grey = [0x4210] * 600
ramp = [((i // 20) % 32) << 10 | ((i // 7) % 32) << 5 | (i % 32) for i in range(800)]
mixed = [(i * 40503 + 7) & 0xFFFF for i in range(700)]
quantize_seeds = {
    "two_threads_grey": quantize(2, False, 0, 0x24, 0x10, (0, 0, 0), 128, 128, grey),
    "eight_threads_ramp": quantize(8, False, 1, 0x47, 0x08, (-63, 61, -63), 60, 200, ramp),
    "fifteen_threads_mixed": quantize(15, False, 2, 0x83, 0x40, (61, -63, 61), 0, 255, mixed),
    "plain_three_threads": quantize(3, True, 3, 0x01, 0x01, (5, -5, 5), 90, 90, mixed),
    "one_thread_two_pixels": quantize(1, False, 0, 0x00, 0x00, (0, 0, 0), 255, 255, [0x7FFF, 0x0000]),
    "sixteen_threads_one_pixel": quantize(16, False, 4, 0x00, 0x00, (-1, 1, -1), 0, 0, [0x8421]),
}
for name, data in quantize_seeds.items():
    write("quantize", name, data)


def runs(palette, error, cut1, cut2, colors, pieces):
    """A seed for fuzz_runs: eight colors, then (color choice, length) pieces."""
    head = bytes([palette, (error[0] + 63), (error[1] + 63), (error[2] + 63), cut1, cut2])
    head += b"".join(struct.pack("<H", c) for c in colors)
    body = b""
    for choice, length in pieces:
        value = (length - 1) << 4 | choice
        body += struct.pack("<H", value)
    return head + body


colors8 = [0x4210, 0x1234, 0x7FFF, 0x0000, 0x2D6B, 0x5EF7, 0x03E0, 0x7C1F]
runs_seeds = {
    "builtin_long_grey": runs(0, (0, 0, 0), 128, 128, colors8, [(0, 1000), (1, 3), (0, 900)]),
    "random_palette_mixed": runs(1, (-63, 61, -63), 60, 200, colors8,
                                 [(k % 8, 1 + (k * 37) % 300) for k in range(24)]),
    "grey_ramp_bit15": runs(3, (61, -63, 61), 0, 255, colors8, [(8 | 4, 500), (4, 500), (5, 40), (6, 700)]),
    "all_equal_short": runs(2, (5, -5, 5), 90, 90, colors8, [(k % 3, 1 + k) for k in range(40)]),
}
for name, data in runs_seeds.items():
    write("runs", name, data)


def map_patch(fill, palette, moves):
    """A seed for fuzz_map_patch: the fill's start, the palette, the moves."""
    return bytes([fill]) + bytes(palette) + b"".join(bytes(m) for m in moves)


uniform = [(k * 37 + k // 3 * 11) % 64 for k in range(768)]
odd_greys = [2 * (k // 3 % 32) + 1 for k in range(768)]
map_patch_seeds = {
    "uniform_steps_and_corners": map_patch(0, uniform, [
        (5, 1, 0, 0), (5, 1, 1, 0), (200, 63, 63, 63), (200, 0, 0, 0), (17, 63, 0, 63)]),
    "onto_other_entries": map_patch(0, uniform, [(9, 0x80, 0, 3), (1, 0x80, 0, 9), (255, 0x80, 0, 0)]),
    "odd_greys_ties": map_patch(0, odd_greys, [(0, 2, 2, 2), (32, 1, 1, 1), (40, 18, 17, 17), (7, 16, 15, 14)]),
    "few_places_fill": map_patch(28, [(k * 19 + 5) % 64 for k in range(768)], [
        (0, 0x80, 0, 5), (0, 0, 0, 0), (0, 63, 63, 63), (3, 0x80, 0, 0), (27, 0, 63, 63)]),
}
for name, data in map_patch_seeds.items():
    write("map_patch", name, data)

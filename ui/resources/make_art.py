#!/usr/bin/python3
"""Paints the launcher's art: the background picture (background.jpg, 2080 x 1008) and the application icon
(icon-256.png, icon-48.png, icon-16.png). Seeded and deterministic: the same Pillow gives the same bytes.

Run from anywhere: /usr/bin/python3 ui/resources/make_art.py
"""

import math
import os
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 2080, 1008
ACCENT = (255, 107, 26)


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(int(round(lerp(x, y, t))) for x, y in zip(c1, c2))


def ridge(rng, width, base, roughness, amplitude, step=8):
    """Heights of a mountain ridge across the picture by midpoint displacement, one value per column."""
    n = 1
    while n < width // step + 2:
        n *= 2
    pts = [0.0] * (n + 1)
    pts[0] = rng.uniform(-1, 1)
    pts[n] = rng.uniform(-1, 1)
    span, scale = n, 1.0
    while span > 1:
        half = span // 2
        for i in range(half, n, span):
            pts[i] = (pts[i - half] + pts[i + half]) / 2 + rng.uniform(-1, 1) * scale
        span = half
        scale *= roughness
    heights = []
    for x in range(width):
        f = x / step
        i = min(int(f), n - 1)
        t = f - i
        heights.append(base - amplitude * lerp(pts[i], pts[i + 1], t))
    return heights


def sky():
    img = Image.new("RGB", (W, H))
    px = img.load()
    top, mid, horizon = (18, 22, 48), (92, 58, 86), (236, 138, 72)
    sun_x, sun_y = 1500, 420
    for y in range(H):
        t = y / 600
        base = mix(top, mid, min(t, 1) ** 1.2) if t < 1 else mix(mid, horizon, min((y - 600) / 220, 1))
        if t < 1 and y > 300:
            base = mix(base, horizon, ((y - 300) / 300) ** 2 * 0.55)
        for x in range(W):
            d = math.hypot((x - sun_x) / 1.6, y - sun_y)
            glow = max(0.0, 1 - d / 700) ** 2.2
            px[x, y] = mix(base, (255, 196, 120), glow * 0.75)
    draw = ImageDraw.Draw(img)
    draw.ellipse((sun_x - 46, sun_y - 46, sun_x + 46, sun_y + 46), fill=(255, 226, 170))
    return img


def stars(img, rng):
    draw = ImageDraw.Draw(img)
    for _ in range(260):
        x, y = rng.randrange(W), int(rng.random() ** 2 * 330)
        v = rng.randint(120, 230)
        draw.point((x, y), fill=(v, v, min(255, v + 20)))


def clouds(img, rng):
    layer = Image.new("L", (W, H), 0)
    draw = ImageDraw.Draw(layer)
    for _ in range(70):
        cx, cy = rng.randrange(-100, W + 100), rng.randrange(250, 520)
        rx, ry = rng.randrange(80, 260), rng.randrange(8, 22)
        draw.ellipse((cx - rx, cy - ry, cx + rx, cy + ry), fill=rng.randint(40, 110))
    layer = layer.filter(ImageFilter.GaussianBlur(14))
    tint = Image.new("RGB", (W, H), (250, 170, 130))
    return Image.composite(tint, img, layer)


def mist(img, y0, y1, colour, strength):
    mask = Image.new("L", (W, H), 0)
    draw = ImageDraw.Draw(mask)
    for y in range(y0, y1):
        t = (y - y0) / max(1, y1 - y0)
        draw.line((0, y, W, y), fill=int(255 * strength * math.sin(math.pi * t)))
    return Image.composite(Image.new("RGB", (W, H), colour), img, mask)


def mountains(img, rng, base, roughness, amplitude, colour, blur=0):
    heights = ridge(rng, W, base, roughness, amplitude)
    mask = Image.new("L", (W, H), 0)
    draw = ImageDraw.Draw(mask)
    draw.polygon([(0, H)] + [(x, heights[x]) for x in range(W)] + [(W - 1, H)], fill=255)
    if blur:
        mask = mask.filter(ImageFilter.GaussianBlur(blur))
    # A little shading: the body darkens toward the bottom.
    body = Image.new("RGB", (W, H))
    bd = ImageDraw.Draw(body)
    for y in range(H):
        t = max(0.0, min(1.0, (y - base + amplitude) / (H - base + amplitude)))
        bd.line((0, y, W, y), fill=mix(colour, tuple(c // 3 for c in colour), t))
    return Image.composite(body, img, mask), heights


def castle(draw, x, ground, colour):
    draw.rectangle((x, ground - 70, x + 120, ground), fill=colour)
    for i in range(7):
        if i % 2 == 0:
            draw.rectangle((x + i * 17, ground - 82, x + i * 17 + 15, ground - 70), fill=colour)
    for tx, tw, th in ((x - 24, 30, 150), (x + 118, 34, 190), (x + 50, 22, 120)):
        draw.rectangle((tx, ground - th, tx + tw, ground), fill=colour)
        draw.polygon([(tx - 6, ground - th), (tx + tw / 2, ground - th - 46), (tx + tw + 6, ground - th)], fill=colour)
    draw.rectangle((x + 150, ground - 230, x + 156, ground - 190), fill=colour)
    draw.polygon([(x + 156, ground - 230), (x + 186, ground - 222), (x + 156, ground - 214)], fill=colour)


def pine(draw, x, ground, height, colour):
    draw.rectangle((x - 2, ground - height * 0.2, x + 2, ground), fill=colour)
    for k in range(5):
        t = k / 5
        w = height * (0.32 - 0.05 * k)
        y = ground - height * (0.15 + 0.17 * k)
        draw.polygon([(x - w, y), (x, y - height * 0.34), (x + w, y)], fill=colour)
    _ = t


def background():
    rng = random.Random(20240611)
    img = sky()
    stars(img, rng)
    img = clouds(img, rng)
    img, _ = mountains(img, rng, 540, 0.58, 330, (96, 78, 118), blur=2)
    img = mist(img, 470, 640, (220, 150, 140), 0.55)
    img, h2 = mountains(img, rng, 650, 0.6, 220, (62, 50, 84), blur=1)
    img = mist(img, 580, 720, (170, 110, 120), 0.45)
    img, h3 = mountains(img, rng, 740, 0.6, 130, (38, 31, 56))
    draw = ImageDraw.Draw(img)
    cx = 1230
    castle(draw, cx, int(min(h3[cx:cx + 150])) + 8, (30, 24, 44))
    img = mist(img, 700, 860, (120, 80, 100), 0.35)
    img, h4 = mountains(img, rng, 850, 0.62, 70, (20, 17, 30))
    draw = ImageDraw.Draw(img)
    for _ in range(120):
        x = rng.randrange(W)
        pine(draw, x, h4[x] + rng.randrange(10, 60), rng.randrange(40, 110), (12, 10, 18))
    for _ in range(9):  # birds
        bx, by, s = rng.randrange(900, 1700), rng.randrange(150, 380), rng.randrange(6, 12)
        draw.line([(bx - s, by - s * 0.4), (bx, by), (bx + s, by - s * 0.4)], fill=(40, 30, 50), width=2)
    # Darker toward the bottom, where the panel sits, and a touch at the top for the title bar.
    shade = Image.new("L", (W, H), 0)
    sd = ImageDraw.Draw(shade)
    for y in range(H):
        t = max(0.0, (y - 560) / (H - 560))
        sd.line((0, y, W, y), fill=int(200 * t ** 1.3))
    img = Image.composite(Image.new("RGB", (W, H), (6, 5, 10)), img, shade)
    # A fine grain keeps the gradients from banding.
    noise = Image.frombytes("L", (W, H), rng.randbytes(W * H)).point(lambda v: v * 7 // 256).convert("RGB")
    img = ImageChops.subtract(ImageChops.add(img, noise), Image.new("RGB", (W, H), (3, 3, 3)))
    img.save(os.path.join(HERE, "background.jpg"), "JPEG", quality=90, optimize=True, subsampling=0)


def icon(size):
    big = 1024
    img = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    mask = Image.new("L", (big, big), 0)
    ImageDraw.Draw(mask).rounded_rectangle((40, 40, big - 40, big - 40), radius=210, fill=255)
    fill = Image.new("RGBA", (big, big))
    fd = ImageDraw.Draw(fill)
    for y in range(big):
        fd.line((0, y, big, y), fill=mix((44, 34, 72), (14, 12, 24), y / big) + (255,))
    img.paste(fill, (0, 0), mask)
    draw = ImageDraw.Draw(img)
    # Two ridges and a rising wedge in the accent colour.
    draw.polygon([(120, 760), (380, 430), (560, 620), (720, 380), (904, 760)], fill=(92, 70, 130, 255))
    draw.polygon([(120, 860), (330, 640), (512, 800), (700, 600), (904, 860)], fill=(30, 24, 48, 255))
    draw.polygon([(260, 300), (512, 820), (764, 300), (640, 300), (512, 580), (384, 300)],
                 fill=ACCENT + (255,))
    draw.ellipse((462, 180, 562, 280), fill=(255, 214, 160, 255))
    img = Image.composite(img, Image.new("RGBA", (big, big), (0, 0, 0, 0)), mask)
    return img.resize((size, size), Image.LANCZOS)


def main():
    background()
    for size in (256, 48, 16):
        icon(size).save(os.path.join(HERE, "icon-%d.png" % size), "PNG", optimize=True)


if __name__ == "__main__":
    main()

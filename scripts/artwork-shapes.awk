# Geometry for scripts/make-artwork.sh: prints ImageMagick -draw primitives.
#
# Randomness comes from our own Park-Miller generator rather than awk's rand(),
# so mawk and gawk produce the same shapes and re-running the script gives the
# same pictures. Products stay below 2^53, exact in awk's doubles.
#
# Usage: awk -v mode=<ridge|trees|stars|gear> -v seed=N [mode options] -f artwork-shapes.awk

function rnd() {
    state = (state * 16807) % 2147483647
    return state / 2147483647
}

# Midpoint displacement over n (a power of two) segments; h[0..n] in about -1..1.
function displace(n, rough,    step, half, i, amp) {
    h[0] = 0; h[n] = 0
    amp = 1
    for (step = n; step > 1; step = step / 2) {
        half = step / 2
        for (i = half; i < n; i += step)
            h[i] = (h[i - half] + h[i + half]) / 2 + (rnd() * 2 - 1) * amp
        amp *= rough
    }
}

# Height of the ridge at x, linear between displacement samples.
function ridgeAt(x,    f, i) {
    f = x / width * segs
    i = int(f)
    if (i >= segs) return y[segs]
    return y[i] + (y[i + 1] - y[i]) * (f - i)
}

# Summits: peaks (count) pointed bumps between peakFrom and peakTo, each peakMin..peakMax
# high and about peakW wide on each side; the highest wins where they overlap.
function makeRidge(    i, p, x, t, tilt, bump, d, b) {
    segs = 512
    displace(segs, rough)
    for (p = 0; p < peaks; p++) {
        px[p] = peakFrom + rnd() * (peakTo - peakFrom)
        ph[p] = peakMin + rnd() * (peakMax - peakMin)
        pw[p] = peakW * (0.7 + rnd() * 0.6)
    }
    for (i = 0; i <= segs; i++) {
        x = i * width / segs
        t = x / width
        # leftY/rightY set the ridge's base line, so one side can be kept low.
        tilt = leftY + (rightY - leftY) * t
        bump = 0
        for (p = 0; p < peaks; p++) {
            d = 1 - (x > px[p] ? x - px[p] : px[p] - x) / pw[p]
            if (d > 0) {
                b = ph[p] * d ^ 1.6
                if (b > bump) bump = b
            }
        }
        # Summits are craggier than the valleys between them.
        y[i] = tilt - amp * h[i] * (1 + 2 * bump / (peakMax > 0 ? peakMax : 1)) - bump
    }
}

BEGIN {
    state = seed + 0
    if (state <= 0) state = 1
    for (k = 0; k < 8; k++) rnd()
    if (width == "") width = 1139
    if (height == "") height = 627

    if (mode == "ridge") {
        # Closed polygon of a mountain range from its ridge line down to the bottom edge.
        makeRidge()
        line = "polygon"
        for (i = 0; i <= segs; i++)
            line = line sprintf(" %.1f,%.1f", i * width / segs, y[i])
        line = line sprintf(" %d,%d 0,%d", width, height + 2, height + 2)
        print line
    } else if (mode == "height") {
        # The ridge's y at x, for placing things on top of a range.
        makeRidge()
        printf "%d\n", ridgeAt(x)
    } else if (mode == "trees") {
        # Pine silhouettes standing on the same ridge as a "ridge" call with equal options.
        makeRidge()
        for (n = 0; n < count; n++) {
            x = fromX + rnd() * (toX - fromX)
            base = ridgeAt(x) + 6
            th = minH + rnd() * (maxH - minH)
            tw = th * (0.26 + rnd() * 0.08)
            # Trunk, then three stacked tiers narrowing towards the tip.
            printf "rectangle %.1f,%.1f %.1f,%.1f\n", x - tw * 0.06, base - th * 0.2, x + tw * 0.06, base + 4
            for (t = 0; t < 3; t++) {
                top = base - th + t * th * 0.22
                bot = base - th * (0.42 - t * 0.17)
                w = tw * (0.55 + t * 0.25)
                printf "polygon %.1f,%.1f %.1f,%.1f %.1f,%.1f\n", x, top, x + w, bot, x - w, bot
            }
        }
    } else if (mode == "mist") {
        # Long flat ellipses around y = level; blurred by the caller into drifting mist.
        for (n = 0; n < count; n++) {
            x = rnd() * width
            yy = level + (rnd() * 2 - 1) * spread
            printf "ellipse %.1f,%.1f %.1f,%.1f 0,360\n", x, yy, 90 + rnd() * 200, 6 + rnd() * 12
        }
    } else if (mode == "stars") {
        # Small stars: "fill" lines switch brightness, thicker above, thinning near the horizon.
        for (n = 0; n < count; n++) {
            x = rnd() * width
            yy = (rnd() ^ 1.7) * maxY
            b = rnd()
            fade = 1 - yy / maxY
            lvl = int(60 + 195 * b * (0.35 + 0.65 * fade))
            printf "fill rgb(%d,%d,%d)\n", lvl, lvl, int(lvl * 0.92 + 20 > 255 ? 255 : lvl * 0.92 + 20)
            r = (b > 0.93) ? 1.3 : (b > 0.7 ? 0.8 : 0.5)
            printf "circle %.1f,%.1f %.1f,%.1f\n", x, yy, x + r, yy
        }
    } else if (mode == "bigstars") {
        # A few bright stars that get a soft glow from the caller's blur.
        for (n = 0; n < count; n++) {
            x = rnd() * width
            yy = (rnd() ^ 1.5) * maxY
            printf "circle %.1f,%.1f %.1f,%.1f\n", x, yy, x + 2.2, yy
        }
    } else if (mode == "gear") {
        # The teeth as one polygon with flat tips and tapering flanks; the caller adds
        # the body (a disc of rootR) and the hole.
        pi = atan2(0, -1)
        line = "polygon"
        for (t = 0; t < teeth; t++) {
            a0 = 2 * pi * t / teeth
            step = 2 * pi / teeth
            # Root gap, flank up, flat tip, flank down.
            # rootW/tipW: half-widths of a tooth at its foot and tip, as fractions of a pitch.
            line = line pt(cx, cy, rootR, a0 - step * rootW)
            line = line pt(cx, cy, tipR, a0 - step * tipW)
            line = line pt(cx, cy, tipR, a0 + step * tipW)
            line = line pt(cx, cy, rootR, a0 + step * rootW)
        }
        print line
    }
}

function pt(cx, cy, r, a) {
    return sprintf(" %.2f,%.2f", cx + r * cos(a), cy + r * sin(a))
}

#!/usr/bin/env bash
# Draws the launcher's artwork and writes it into resources/:
#   splash5.bmp   1139 x 627, 24-bit: the main window's background
#   logo.png      1080 x 1080 RGBA: the emblem, used as the window icon
#   settings.png  512 x 512 RGBA: the black gear of the settings button
#   launcher.ico  the Windows application icon (16, 32, 48, 256)
#
# The outputs are committed; run this only to change the pictures. Needs ImageMagick 6
# (`convert`), awk and the URW base fonts:
#   apt-get install -y imagemagick fonts-urw-base35
# Shapes come from scripts/artwork-shapes.awk with fixed seeds, so a re-run redraws the
# same pictures.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "$here/../resources" && pwd)
shapes="$here/artwork-shapes.awk"
titleFont=/usr/share/fonts/opentype/urw-base35/P052-Roman.otf

command -v convert >/dev/null || { echo "make-artwork: ImageMagick's convert is missing (apt-get install -y imagemagick)" >&2; exit 1; }
[ -r "$titleFont" ] || { echo "make-artwork: $titleFont is missing (apt-get install -y fonts-urw-base35)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# PNGs carry no timestamps, so unchanged art gives unchanged files.
pngOpts=(-strip -define "png:exclude-chunks=date,time")

W=1139
H=627
shape() { awk -v width=$W -v height=$H "$@" -f "$shapes"; }

# A filled range: vertical gradient from $2 (at y $4 and above) to $3 (bottom), cut by the polygons in $5.
layer() {
    convert -size "${W}x$4" xc:"$2" -size ${W}x$((H - $4)) gradient:"$2"-"$3" -append \
        \( -size ${W}x$H xc:black -fill white -draw "$(cat "$5")" \) \
        -alpha off -compose CopyOpacity -composite "$1.png"
}

# Moonlight catching the faces of a range that look towards the moon (right): its mask
# minus itself moved left.
rim() {
    convert -size ${W}x$H xc:black -fill white -draw "$(cat "$2")" "$1-mask.png"
    convert "$1-mask.png" \( "$1-mask.png" -roll -5+1 -negate \) -compose multiply -composite \
        -blur 0x2 -evaluate multiply "$3" \( -size ${W}x$H xc:"$4" \) +swap \
        -alpha off -compose CopyOpacity -composite "$1-rim.png"
}

# Drifting mist: flat ellipses around a level, blurred into bands of colour $7 at opacity $6.
mist() {
    shape -v mode=mist -v level="$2" -v spread="$3" -v count="$4" -v seed="$5" >"$1.mvg"
    convert -size ${W}x$H xc:black -fill white -draw "$(cat "$1.mvg")" -blur 0x16 -evaluate multiply "$6" \
        \( -size ${W}x$H xc:"$7" \) +swap -alpha off -compose CopyOpacity -composite "$1.png"
}

# Castle on the middle range, drawn around the middle of its foundation (y grows downwards).
castleBody() {
    cat <<'MVG'
rectangle -44,-30 40,0
rectangle -62,-46 -44,2
polygon -65,-46 -53,-74 -41,-46
rectangle 34,-52 52,2
polygon 31,-52 43,-82 55,-52
rectangle -20,-64 14,-20
rectangle -8,-92 3,-60
polygon -11,-92 -2.5,-124 6,-92
line -2.5,-124 -2.5,-132
polygon -2.5,-132 7,-129 -2.5,-126
MVG
    # Battlements along the curtain wall and the keep.
    for x in -44 -36 -28 -20 14 22 30; do echo "rectangle $x,-35 $((x + 4)),-30"; done
    for x in -20 -12 -4 4 10; do echo "rectangle $x,-69 $((x + 3)),-64"; done
}
# The crag under it, in the colour of the range it stands on.
castleRock() {
    echo "polygon -96,48 -84,30 -74,24 -66,12 -56,8 -50,0 -42,-4 38,-4 46,0 54,6 62,8 70,18 80,24 90,38 102,50"
}
castleWindows() {
    cat <<'MVG'
rectangle -55,-36 -52,-30
rectangle 42,-42 45,-36
rectangle -4,-52 -1,-46
rectangle 5,-52 8,-46
rectangle -4,-82 -1,-76
rectangle -30,-20 -27,-15
MVG
}

makeSplash() {
    # Dusk sky: deep night at the top, violet, then a warm band low on the horizon.
    convert -size 1x200 gradient:'#04071a'-'#101536' -size 1x130 gradient:'#101536'-'#2c2452' \
        -size 1x90 gradient:'#2c2452'-'#7a4a6e' -size 1x207 gradient:'#7a4a6e'-'#e09a6c' -append \
        -virtual-pixel edge -blur 0x30 -scale ${W}x$H! sky.png

    # The moon sits top right, above the login panel; its halo lights the sky around it.
    local mx=975 my=92 mr=40
    convert -size ${W}x$H xc:black -fill white -draw "circle $mx,$my $((mx + mr + 30)),$my" \
        -blur 0x90 -level 0,60% +level 0,50% -fill '#8a7ab8' -tint 100 halo.png
    convert -size ${W}x$H xc:black -fill '#fff1d0' -draw "circle $mx,$my $((mx + mr + 6)),$my" -blur 0x14 corona.png
    convert -size ${W}x$H xc:none -fill '#f6efd9' -draw "circle $mx,$my $((mx + mr)),$my" \
        \( -size ${W}x$H xc:none -fill '#d6cbb0' \
           -draw "circle $((mx - 12)),$((my - 10)) $((mx + 1)),$((my - 10))" \
           -draw "circle $((mx + 12)),$((my + 6)) $((mx + 21)),$((my + 6))" \
           -draw "circle $((mx - 3)),$((my + 19)) $((mx + 4)),$((my + 19))" \
           -blur 0x5 -channel A -evaluate multiply 0.45 +channel \) -compose atop -composite moon.png

    shape -v mode=stars -v seed=7 -v count=320 -v maxY=380 >stars.mvg
    shape -v mode=bigstars -v seed=99 -v count=12 -v maxY=300 >bigstars.mvg
    convert -size ${W}x$H xc:black -draw "$(cat stars.mvg)" stars.png
    convert -size ${W}x$H xc:black -fill white -draw "$(cat bigstars.mvg)" \( +clone -blur 0x4 \) \
        -compose screen -composite -evaluate multiply 0.85 bigstars.png

    # Ranges from the most distant to the nearest. Summits gather on the left; the right
    # stays low and quiet behind the login panel.
    local dist="-v seed=5 -v rough=0.72 -v amp=6 -v leftY=410 -v rightY=400 -v peaks=9 -v peakFrom=300 -v peakTo=1139 -v peakMin=30 -v peakMax=90 -v peakW=90"
    local far="-v seed=11 -v rough=0.74 -v amp=9 -v leftY=405 -v rightY=430 -v peaks=7 -v peakFrom=0 -v peakTo=640 -v peakMin=50 -v peakMax=150 -v peakW=100"
    local mid="-v seed=23 -v rough=0.68 -v amp=7 -v leftY=450 -v rightY=470 -v peaks=5 -v peakFrom=-50 -v peakTo=1200 -v peakMin=20 -v peakMax=70 -v peakW=150"
    local near="-v seed=37 -v rough=0.55 -v amp=10 -v leftY=510 -v rightY=520 -v peaks=3 -v peakFrom=0 -v peakTo=1139 -v peakMin=10 -v peakMax=35 -v peakW=260"
    local fg="-v seed=53 -v rough=0.5 -v amp=8 -v leftY=570 -v rightY=575 -v peaks=2 -v peakFrom=0 -v peakTo=400 -v peakMin=15 -v peakMax=40 -v peakW=300"
    # shellcheck disable=SC2086 # the option strings are meant to split
    {
        shape -v mode=ridge $dist >dist.mvg
        shape -v mode=ridge $far >far.mvg
        shape -v mode=ridge $mid >mid.mvg
        shape -v mode=ridge $near >near.mvg
        shape -v mode=ridge $fg >fg.mvg
        shape -v mode=trees $fg -v count=16 -v fromX=0 -v toX=380 -v minH=28 -v maxH=70 >trees.mvg
        shape -v mode=trees $fg -v count=8 -v fromX=1000 -v toX=1139 -v minH=30 -v maxH=64 >>trees.mvg
        local castleX=540
        local castleY=$(($(shape -v mode=height -v x=$castleX $mid) + 5))
    }
    cat fg.mvg trees.mvg >foreground.mvg

    layer dist '#5b4f80' '#4a3f70' 300 dist.mvg
    layer far '#4c3b6c' '#2a2349' 250 far.mvg
    layer mid '#2c2449' '#1a1733' 350 mid.mvg
    layer near '#19162f' '#100e24' 440 near.mvg
    layer fg '#0a0916' '#06050d' 480 foreground.mvg
    rim far far.mvg 0.40 '#c2acd8'
    rim dist dist.mvg 0.25 '#a898cc'
    mist mist0 410 10 30 67 0.30 '#d6a3b5'
    mist mist1 445 14 26 71 0.40 '#b89ac0'
    mist mist2 505 12 22 83 0.30 '#8e80b0'

    convert -size ${W}x$H xc:none -fill '#292245' -draw "translate $castleX,$castleY $(castleRock)" \
        -fill '#211b3d' -draw "translate $castleX,$castleY $(castleBody)" castle.png
    convert -size ${W}x$H xc:none -fill '#ffd27a' -draw "translate $castleX,$castleY $(castleWindows)" \
        \( +clone -blur 0x3 \) -compose over -composite lights.png

    # Title block, centred over the left part: name, a rule with a diamond, a subtitle.
    local c=300 tx=$((300 - W / 2))
    convert -size ${W}x$H xc:black -gravity North -font "$titleFont" -fill white \
        -pointsize 74 -kerning 8 -annotate ${tx}+62 'QUILLMOOR' \
        -pointsize 17 -kerning 8 -annotate ${tx}+166 'THE  INKBOUND  REALM' \
        -gravity NorthWest -stroke white -strokewidth 1.2 \
        -draw "line $((c - 160)),156 $((c - 13)),156 line $((c + 13)),156 $((c + 160)),156" \
        -stroke none -draw "polygon $c,150 $((c + 6)),156 $c,162 $((c - 6)),156" titlemask.png
    convert -size ${W}x66 xc:'#fff3c4' -size ${W}x110 gradient:'#fff3c4'-'#c8913e' -size ${W}x$((H - 176)) xc:'#c8913e' -append \
        titlemask.png -alpha off -compose CopyOpacity -composite title.png
    convert titlemask.png -blur 0x4 -evaluate multiply 0.85 \( -size ${W}x$H xc:'#05040c' \) +swap \
        -alpha off -compose CopyOpacity -composite titleshadow.png
    convert titlemask.png -blur 0x14 -evaluate multiply 0.40 \( -size ${W}x$H xc:'#e0a860' \) +swap \
        -alpha off -compose CopyOpacity -composite titleglow.png

    convert sky.png \
        halo.png -compose screen -composite corona.png -compose screen -composite \
        stars.png -compose screen -composite bigstars.png -compose screen -composite \
        moon.png -compose over -composite \
        \( dist.png -channel A -evaluate multiply 0.75 +channel \) -compose over -composite \
        \( dist-rim.png -channel A -evaluate multiply 0.75 +channel \) -compose over -composite \
        mist0.png -compose over -composite \
        far.png -compose over -composite far-rim.png -compose over -composite \
        mist1.png -compose over -composite \
        mid.png -compose over -composite castle.png -compose over -composite lights.png -compose over -composite \
        mist2.png -compose over -composite \
        near.png -compose over -composite fg.png -compose over -composite \
        titleglow.png -compose screen -composite \
        titleshadow.png -geometry +2+3 -compose over -composite \
        title.png -geometry +0+0 -compose over -composite \
        -alpha off -type TrueColor -depth 8 BMP3:"$out/splash5.bmp"
}

# Emblem: a gold crescent with a quill laid across it, inside a ring, two small stars.
makeLogo() {
    local s=1080
    # The feather points up in its own frame and is then turned to lie diagonally.
    local feather='path "M 0,170 C -70,120 -110,0 -100,-110 C -92,-210 -40,-290 8,-350 C 30,-280 78,-200 80,-100 C 82,0 50,110 0,170 Z"'
    local nib='polygon -9,150 9,150 5,300 0,330 -5,300'
    local q='translate 560,560 rotate 38'
    # Notches cut into the vane make it read as a feather rather than a leaf.
    convert -size ${s}x$s xc:black -fill white -draw "$q $feather" -draw "$q $nib" -fill black \
        -draw "$q polygon -130,-75 -62,-38 -130,-35" -draw "$q polygon -110,30 -50,55 -110,70" \
        -draw "$q polygon 110,-170 42,-118 110,-125" -draw "$q polygon 100,30 34,62 100,75" quill.png
    convert -size ${s}x$s xc:black -fill white -draw "circle 520,560 520,220" \
        -fill black -draw "circle 640,480 640,190" crescent.png
    # A clear gap where the quill crosses the crescent.
    convert quill.png -morphology Dilate Disk:16 quillgap.png
    convert crescent.png quillgap.png -compose minus_src -composite crescentcut.png
    local star1='polygon 830,420 842,450 872,462 842,474 830,504 818,474 788,462 818,450'
    local star2='polygon 700,230 707,247 724,254 707,261 700,278 693,261 676,254 693,247'
    convert -size ${s}x$s xc:black -fill none -stroke white -strokewidth 26 -draw "circle 540,540 540,52" \
        -stroke none -fill white -draw "$star1" -draw "$star2" ring.png
    convert ring.png quillgap.png -compose minus_src -composite \
        crescentcut.png -compose lighten -composite quill.png -compose lighten -composite emblem.png
    # Small icon sizes leave out the thin ring and the stars, which would only blur.
    convert crescentcut.png quill.png -compose lighten -composite emblem-small.png

    local barbs=""
    for y in -250 -190 -130 -70 -10 50 110; do
        barbs="$barbs line 0,$y -110,$((y - 70)) line 0,$((y - 20)) 110,$((y - 85))"
    done
    convert -size ${s}x$s xc:none -stroke '#7a5418' -strokewidth 4 -draw "$q $barbs" \
        \( quill.png -morphology Erode Disk:10 -alpha copy \) -compose DstIn -composite \
        -compose over -stroke '#5a3a10' -strokewidth 8 -draw "$q line 0,160 5,-330" shaft.png

    # Gold from pale top to deep bottom, with a dark rim so it holds on light and dark grounds.
    gild() { # mask rimWidth output
        convert -size ${s}x$s gradient:'#fff0b0'-'#a8701f' "$1" -alpha off -compose CopyOpacity -composite gold.png
        convert "$1" -morphology Dilate Disk:"$2" "$1" -compose minus_src -composite \
            \( -size ${s}x$s xc:'#3c240a' \) +swap -alpha off -compose CopyOpacity -composite edge.png
        convert -size ${s}x$s xc:none edge.png -compose over -composite gold.png -compose over -composite "$3"
    }
    gild emblem.png 7 emblem-gold.png
    convert emblem-gold.png shaft.png -compose over -composite "${pngOpts[@]}" PNG32:"$out/logo.png"

    gild emblem-small.png 22 small-gold.png
    convert small-gold.png -trim +repage -gravity center -background none -extent 860x860 small.png
    convert "$out/logo.png" -resize 256x256 ico-256.png
    convert "$out/logo.png" -resize 48x48 ico-48.png
    convert small.png -resize 32x32 ico-32.png
    convert small.png -resize 16x16 ico-16.png
    convert ico-256.png ico-48.png ico-32.png ico-16.png "$out/launcher.ico"
}

makeGear() {
    # Drawn at twice the size: a blur and threshold round the corners, the downscale smooths edges.
    shape -v mode=gear -v teeth=8 -v cx=512 -v cy=512 -v rootR=370 -v tipR=480 -v rootW=0.27 -v tipW=0.16 >gear.mvg
    convert -size 1024x1024 xc:black -fill white -draw "$(cat gear.mvg)" -draw "circle 512,512 512,132" \
        -fill black -draw "circle 512,512 512,352" -blur 0x8 -threshold 50% -resize 512x512 gearmask.png
    convert -size 512x512 xc:black gearmask.png -alpha off -compose CopyOpacity -composite \
        "${pngOpts[@]}" PNG32:"$out/settings.png"
}

# Arguments pick what to redraw (splash, logo, gear); none redraws everything.
[ $# -gt 0 ] || set -- splash logo gear
for part in "$@"; do
    case $part in
    splash) makeSplash ;;
    logo) makeLogo ;;
    gear) makeGear ;;
    *) echo "make-artwork: unknown part '$part' (splash, logo, gear)" >&2; exit 2 ;;
    esac
done
echo "make-artwork: wrote $* in $out"

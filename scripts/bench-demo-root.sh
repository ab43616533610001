# Sourced by the whole-system benchmarks that run the demo changer: the root of bench-root.sh
# (named after $1) holding the demo changer, and the changer's folder ($store).
. scripts/bench-root.sh "$1"
"$bin/simhostd" init "$root" >/dev/null
ctl add-changer simhost/examples/demo-changer.plist --at-start >/dev/null
store="$root/Library/Changers/0050C2D0E1F20A01"

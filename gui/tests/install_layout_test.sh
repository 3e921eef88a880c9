#!/bin/sh
# cmake --install puts zuvane where a desktop finds it: program, man page, desktop entry naming
# the program and its icon, and the icon in the freedesktop theme folders.
set -eu
build=$1
prefix=$(mktemp -d /tmp/zuvane-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail=0
for f in bin/zuvane share/man/man1/zuvane.1 share/applications/zuvane.desktop \
         share/icons/hicolor/32x32/apps/zuvane.png share/icons/hicolor/48x48/apps/zuvane.png \
         share/icons/hicolor/64x64/apps/zuvane.png share/icons/hicolor/128x128/apps/zuvane.png \
         share/icons/hicolor/scalable/apps/zuvane.svg; do
  [ -f "$prefix/$f" ] || { echo "missing: $f"; fail=1; }
done
desktop=$prefix/share/applications/zuvane.desktop
for line in 'Type=Application' 'Exec=zuvane' 'Icon=zuvane' 'Terminal=false'; do
  grep -qx "$line" "$desktop" || { echo "desktop entry lacks $line"; fail=1; }
done
# The installed program finds its libraries and says plainly that it needs a display.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/zuvane" 2>&1) && status=0 || status=$?
[ "$status" -eq 1 ] || { echo "without a display: status $status: $out"; fail=1; }
case $out in "zuvane: no display"*) ;; *) echo "without a display: $out"; fail=1 ;; esac
exit $fail

# Sourced by the scripts that run Windows programs under Wine:
#   . scripts/wine-prefix.sh
#   wine_start DIR    sets $wine and starts a fresh prefix in DIR/wineprefix
#   wine_stop         stops its server (call it before removing DIR)
wine_start() {
    wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
    [ -x "$wine" ] || { echo "Wine is not installed (Debian package wine64)" >&2; exit 1; }
    export WINEPREFIX="$1/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    if ! timeout 300 "$wine" wineboot --init >"$1/wineboot.log" 2>&1; then
        echo "Wine failed to start (wineboot); its output:" >&2
        cat "$1/wineboot.log" >&2
        exit 1
    fi
}

# The server saves the prefix as it stops (Debian keeps it out of PATH): wait
# for it, so that the prefix can be removed.
wine_stop() {
    [ -n "${WINEPREFIX:-}" ] || return 0
    wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
}

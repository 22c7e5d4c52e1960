# Sourced by the scripts that run the Windows programs under Wine: finds Wine, and starts its
# server for a prefix of the build's own, so the home folder is neither used nor changed.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
for program in "$wine" "$wineserver"; do
  [ -x "$program" ] || { echo "$program is missing: apt-get install wine64" >&2; exit 1; }
done

# start_wine PREFIX EXE [ARGUMENTS]: Wine's services inherit the standard streams of whatever
# starts them and keep them open, so a persistent server is started and EXE run once (creating
# the prefix on a first run) with every stream on /dev/null; runs whose output a test captures
# through pipes then end when the program ends. The server is stopped when the script exits.
# Wine's own diagnostics would land on the standard error the tests check: silenced.
start_wine() {
  export WINEDEBUG=-all WINEPREFIX="$1"
  shift
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p
  trap '"$wineserver" -k || true' EXIT
  "$wine" "$@" </dev/null >/dev/null 2>&1 || true
}

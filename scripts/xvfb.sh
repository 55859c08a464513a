# A private Xvfb display for one script (1024 x 768 x 24, no TCP). Source
# it, then:
#   xvfb_start [LOG]   starts Xvfb, exports DISPLAY, sets XVFB_PID; its
#                      messages go to LOG (default: a temporary file). Returns
#                      1, with the log on standard error, when Xvfb ends or
#                      shows no display within 10 s.
#   xvfb_stop          ends it (safe to call when none was started).
XVFB_PID=
XVFB_DIR=

xvfb_start() {
  XVFB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/gme-xvfb.XXXXXX")
  local log=${1:-$XVFB_DIR/xvfb.log}
  # Xvfb picks a free display number and writes it to fd 3 once it serves.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$XVFB_DIR/display" 2>"$log" &
  XVFB_PID=$!
  local _
  for _ in $(seq 200); do
    if [ -s "$XVFB_DIR/display" ]; then
      DISPLAY=:$(head -n1 "$XVFB_DIR/display")
      export DISPLAY
      return 0
    fi
    if ! kill -0 "$XVFB_PID" 2>/dev/null; then
      echo "xvfb: Xvfb ended without a display:" >&2
      cat "$log" >&2
      XVFB_PID=
      return 1
    fi
    sleep 0.05
  done
  echo "xvfb: no display after 10 s:" >&2
  cat "$log" >&2
  xvfb_stop
  return 1
}

xvfb_stop() {
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  fi
  if [ -n "$XVFB_DIR" ]; then
    rm -rf "$XVFB_DIR"
    XVFB_DIR=
  fi
}

#!/usr/bin/env bash
# Starts or stops the private D-Bus daemon of a test run. Listens on a unix:path= socket
# (abstract sockets are per network namespace) and admits any uid. The socket lives in a folder
# of its own under /tmp that every uid can enter (tests connect as other uids, and DIR may be in a
# checkout only its owner can enter); DIR/socket-dir names it so that stop removes it.
set -euo pipefail
cmd=$1 dir=$2

stop_daemon() {
  [[ -f "$dir/pid" ]] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  if [[ -f "$dir/socket-dir" ]]; then
    socket_dir=$(<"$dir/socket-dir")
    [[ "$socket_dir" == /tmp/kavlo-dbus.* ]] && rm -rf "$socket_dir"
  fi
  return 0
}

case "$cmd" in
start)
  [[ -d "$dir" ]] && stop_daemon
  rm -rf "$dir" && mkdir -p "$dir"
  socket_dir=$(mktemp -d /tmp/kavlo-dbus.XXXXXX)
  chmod 0755 "$socket_dir"
  echo "$socket_dir" >"$dir/socket-dir"
  cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket_dir/bus.socket</listen>
  <auth>EXTERNAL</auth>
  <allow_anonymous/>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="signal"/>
    <allow send_type="method_call"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=3 --print-pid=4 \
    3>"$dir/address" 4>"$dir/pid"
  for _ in $(seq 50); do [[ -S "$socket_dir/bus.socket" ]] && break; sleep 0.1; done
  [[ -S "$socket_dir/bus.socket" ]]
  ;;
stop)
  stop_daemon
  ;;
esac

#!/usr/bin/env bash
# Starts or stops the private D-Bus daemon of a test run. Listens on a unix:path= socket
# (abstract sockets are per network namespace) and admits any uid.
set -euo pipefail
cmd=$1 dir=$2
case "$cmd" in
start)
  [[ -f "$dir/pid" ]] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  rm -rf "$dir" && mkdir -p "$dir"
  cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus.socket</listen>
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
  for _ in $(seq 50); do [[ -S "$dir/bus.socket" ]] && break; sleep 0.1; done
  [[ -S "$dir/bus.socket" ]]
  ;;
stop)
  [[ -f "$dir/pid" ]] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  ;;
esac

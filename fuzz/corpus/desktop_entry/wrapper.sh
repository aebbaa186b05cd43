#!/bin/sh
# launcher
export X=1
exec /usr/lib/firefox/firefox "$@"

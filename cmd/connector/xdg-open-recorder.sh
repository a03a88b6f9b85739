#!/bin/sh
# Tests only: stands in for the desktop's URL opener when the Windows tests run under Wine. Each
# call appends one line to the file $RW_URL_LOG: its arguments, each in brackets. (Wine hands the
# opener the Linux environment that the tests started with, not the one the tests set inside
# Windows, so the file is one for all tests; each test finds its own line by its port.)
[ -n "$RW_URL_LOG" ] || exit 1
line=
for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$RW_URL_LOG"

#!/bin/sh
# Mail in the real window against a private Dovecot: opening a 10,000-message
# INBOX (page 1 rendered) against a bare IMAP client fetching the same page
# (goal: at most 1.5x); sanitising and framing a 5 MB HTML newsletter against
# bare DOMPurify.sanitize and its output in a plain srcdoc frame to the first
# layout, in the same window (goal: at most 1.2x).
# usage: bench/page-mail/run.sh [build folder] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/inbox.py" "${1:-$here/../../build}" "${2:-${ROUNDS:-7}}"

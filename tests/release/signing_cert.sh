#!/usr/bin/env bash
# A throw-away code-signing certificate for the test command: makes a
# self-signed RSA certificate (code signing, valid for 7 days) and its key in
# the folder $1 (emptied first), and prints the `export` lines that make
# scripts/release.sh sign with it (CVB_SIGN_CERT, CVB_SIGN_KEY) and the
# package tests verify against it.
#
#   eval "$(tests/release/signing_cert.sh <folder>)"
set -euo pipefail
dir="${1:?usage: $0 FOLDER}"
rm -rf "$dir"
mkdir -p "$dir"
chmod 700 "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 7 \
  -subj "/C=BR/O=Corvane Sistemas (teste)/CN=CvBackup_upt test signing" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,digitalSignature,keyCertSign" \
  -addext "extendedKeyUsage=codeSigning" \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 ||
  { echo "signing_cert: openssl could not make the certificate" >&2; exit 1; }
printf 'export CVB_SIGN_CERT=%q CVB_SIGN_KEY=%q\n' "$dir/cert.pem" "$dir/key.pem"

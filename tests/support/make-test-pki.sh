#!/usr/bin/env bash
# Makes the test CA, a server and a client certificate chained to it, a second unrelated CA
# (for "untrusted chain" cases), and a small pool of RSA keys. Made once per test run; never
# checked in.
set -euo pipefail
dir=$1
pool=${KAVLO_TEST_KEY_POOL:-8}
rm -rf "$dir.tmp" && mkdir -p "$dir.tmp" && cd "$dir.tmp"

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

make_ca() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 30 -subj "$2" -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_leaf() {  # name ca subject san extendedKeyUsage
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' "$4" "$5" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  cat "$1.pem" "$2.pem" > "$1-chain.pem"
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "/O=Kavlo Test/CN=Kavlo Test CA"
make_ca other-ca "/O=Elsewhere/CN=Unrelated CA"
make_leaf server ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1" serverAuth
make_leaf client ca "/CN=kavlo-test-client" "DNS:kavlo-test-client" clientAuth
make_leaf wrong-host ca "/CN=wrong.example" "DNS:wrong.example" serverAuth
make_leaf untrusted other-ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1" serverAuth
openssl pkcs12 -export -in client.pem -inkey client.key -certfile ca.pem -passout pass:test \
  -out client.p12 2>/dev/null

mkdir -p pool
for i in $(seq 1 "$pool"); do key "pool/key$i.pem" & done
wait

cd .. && rm -rf "$dir" && mv "$dir.tmp" "$dir"

#!/usr/bin/env bash
# A throwaway PKI for the TLS tests, made fresh in the folder given: two CAs (ca, ca2), a rogue
# CA, the server's certificate for 127.0.0.1 from each of ca and ca2, and client certificates
# (cp1 and cp2 from ca, rogue-cp1 from the rogue CA; from ca also cp1-cp2 and cp2-cp1 with two
# common names each, and no-cn with none).
set -euo pipefail
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() {  # name, CN (or a whole subject starting with "/"), CA, extensions
  key "$1"
  local subject="/CN=$2"
  [[ $2 == /* ]] && subject=$2
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$subject" 2>/dev/null
  printf '%b' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
ca ca "Test CA"
ca ca2 "Test CA 2"
ca rogue "Rogue CA"
server_ext='basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n'
client_ext='basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n'
leaf server localhost ca "$server_ext"
leaf server2 localhost ca2 "$server_ext"
leaf cp1 CP1 ca "$client_ext"
leaf cp2 CP2 ca "$client_ext"
leaf rogue-cp1 CP1 rogue "$client_ext"
leaf cp1-cp2 /CN=CP1/CN=CP2 ca "$client_ext"
leaf cp2-cp1 /CN=CP2/CN=CP1 ca "$client_ext"
leaf no-cn "/O=Charge Point Maker/OU=CP1" ca "$client_ext"

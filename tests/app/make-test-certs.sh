#!/usr/bin/env bash
# make-test-certs.sh DIR: a throw-away certificate authority for one test and
# three server certificates signed by it: good (localhost and 127.0.0.1),
# wronghost (another name only) and expired (localhost, valid in 2020 only).
set -euo pipefail
dir=${1:?usage: make-test-certs.sh DIR}
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=Quorvel test CA" -keyout ca.key -out ca.pem 2>/dev/null
mkdir -p ca && : > ca/index.txt && echo 1000 > ca/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = $dir/ca
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
CNF
issue() {  # name san startdate enddate
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
        -addext "subjectAltName=$2" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    openssl ca -batch -config ca.cnf -startdate "$3" -enddate "$4" -in "$1.csr" -out "$1.pem" \
        >/dev/null 2>&1
}
now=$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)
later=$(date -u -d '+1 day' +%Y%m%d%H%M%SZ)
issue good "DNS:localhost,IP:127.0.0.1" "$now" "$later"
issue wronghost "DNS:other.invalid" "$now" "$later"
issue expired "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20200102000000Z

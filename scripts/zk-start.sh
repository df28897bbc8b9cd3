#!/usr/bin/env bash
# Starts a single ZooKeeper 3.8 server that accepts only mutually authenticated TLS clients on a
# free loopback port, for the tests and the local run.
#
#   zk-start.sh --env DIR      fresh start: wipes DIR, makes a test CA, a server certificate
#                              (IP SAN 127.0.0.1) and a client certificate with openssl, writes
#                              the server configuration and starts the server
#   zk-start.sh --restart DIR  starts the server of DIR again with its port, data and certificates
#
# Prints only `export NAME=value` lines on standard output:
#   VARNIX_TEST_ZK_URI    127.0.0.1:PORT
#   VARNIX_TEST_ZK_CERTS  DIR/client, laid out as certs/rootCAs/SSCert.pem, certs/servercert.pem,
#                         certs/serverkey.pem (a client can run with this as working directory)
#   VARNIX_TEST_ZK_DIR    DIR
# Logs go to DIR/zookeeper.log and DIR/start.log. Stop the server with zk-stop.sh DIR.
set -euo pipefail

usage() {
  echo "usage: $0 --env DIR | --restart DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
mode=$1
dir=$2
case "$mode" in --env | --restart) ;; *) usage ;; esac

command -v java >/dev/null || { echo "zk-start: java is not installed" >&2; exit 1; }
[ -r /usr/share/java/zookeeper.jar ] || { echo "zk-start: /usr/share/java/zookeeper.jar is missing (install zookeeper)" >&2; exit 1; }

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
log="$dir/start.log"

if [ "$mode" = --env ]; then
  # Stop a server left over from an earlier run of the same directory.
  if [ -f "$dir/zookeeper.pid" ]; then
    bash "$(dirname "$0")/zk-stop.sh" "$dir" >/dev/null 2>&1 || true
  fi
  rm -rf "$dir/data" "$dir/tls" "$dir/client" "$dir"/*.log "$dir/zoo.cfg" "$dir/port"
  mkdir -p "$dir/data" "$dir/tls" "$dir/client/certs/rootCAs"
  : >"$log"

  # Test CA, server certificate for 127.0.0.1 and one client certificate, all EC P-256.
  (
    cd "$dir/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout ca.key -out ca.pem -days 30 -subj "/CN=varnix test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    for who in server client; do
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$who.key" -out "$who.csr" -subj "/CN=varnix test $who"
      printf '%s\n' "basicConstraints=CA:FALSE" "subjectAltName=IP:127.0.0.1,DNS:localhost" \
        "extendedKeyUsage=serverAuth,clientAuth" >"$who.ext"
      openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
        -out "$who.pem" -days 30 -extfile "$who.ext"
    done
    # The server reads its key and certificate from one PEM key store.
    cat server.key server.pem >server-keystore.pem
  ) >>"$log" 2>&1
  chmod 600 "$dir"/tls/*.key
  cp "$dir/tls/ca.pem" "$dir/client/certs/rootCAs/SSCert.pem"
  cp "$dir/tls/client.pem" "$dir/client/certs/servercert.pem"
  cp "$dir/tls/client.key" "$dir/client/certs/serverkey.pem"

  # A free loopback port.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000)))
  echo "$port" >"$dir/port"

  cat >"$dir/zoo.cfg" <<EOF
tickTime=2000
initLimit=10
syncLimit=5
dataDir=$dir/data
secureClientPort=$port
secureClientPortAddress=127.0.0.1
serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory
ssl.clientAuth=need
ssl.keyStore.location=$dir/tls/server-keystore.pem
ssl.keyStore.type=PEM
ssl.trustStore.location=$dir/tls/ca.pem
ssl.trustStore.type=PEM
admin.enableServer=false
4lw.commands.whitelist=srvr
maxClientCnxns=200
# The data lives for one run: the transaction log is not forced to disk, so that a busy disk
# (compiles beside the tests) does not hold every write, the set-up of a session included.
forceSync=no
EOF
else
  [ -f "$dir/zoo.cfg" ] && [ -f "$dir/port" ] || { echo "zk-start: $dir holds no server to restart" >&2; exit 1; }
  if [ -f "$dir/zookeeper.pid" ] && kill -0 "$(cat "$dir/zookeeper.pid")" 2>/dev/null; then
    echo "zk-start: the server of $dir is still running" >&2
    exit 1
  fi
  port=$(cat "$dir/port")
fi

# Class path: zookeeper.jar, what it needs, a log binding, and every netty jar (Debian's own start
# script leaves netty off the class path and the TLS listener then fails). Versioned and
# unversioned names of the same jar are listed once.
cp=/usr/share/java/zookeeper.jar
declare -A seen=()
for jar in /usr/share/java/zookeeper-jute.jar /usr/share/java/slf4j-api.jar \
  /usr/share/java/slf4j-simple.jar /usr/share/java/commons-cli.jar \
  /usr/share/java/metrics-core.jar /usr/share/java/snappy-java.jar \
  /usr/share/java/jackson-core.jar /usr/share/java/jackson-databind.jar \
  /usr/share/java/jackson-annotations.jar /usr/share/java/netty-*.jar; do
  [ -e "$jar" ] || continue
  real=$(readlink -f "$jar")
  case "$real" in */netty-all-*) continue ;; esac
  [ -n "${seen[$real]:-}" ] && continue
  seen[$real]=1
  cp="$cp:$real"
done

# A small, quickly starting JVM; logs go to DIR/zookeeper.log.
(
  cd "$dir"
  exec java -Xms32m -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Xshare:auto \
    -Dorg.slf4j.simpleLogger.defaultLogLevel=info -Dorg.slf4j.simpleLogger.showDateTime=true \
    -Dzookeeper.admin.enableServer=false -Djava.net.preferIPv4Stack=true \
    -cp "$cp" org.apache.zookeeper.server.quorum.QuorumPeerMain "$dir/zoo.cfg" \
    >>"$dir/zookeeper.log" 2>&1 </dev/null
) &
pid=$!
echo "$pid" >"$dir/zookeeper.pid"

# Ready once a TLS client with our client certificate gets an answer to "srvr".
ready=0
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    break
  fi
  if out=$( (printf 'srvr'; sleep 0.3) | timeout 3 openssl s_client -quiet -connect "127.0.0.1:$port" \
    -CAfile "$dir/client/certs/rootCAs/SSCert.pem" -cert "$dir/client/certs/servercert.pem" \
    -key "$dir/client/certs/serverkey.pem" -verify_return_error -verify_ip 127.0.0.1 2>>"$log"); then
    if printf '%s' "$out" | grep -q '^Mode:'; then
      ready=1
      break
    fi
  fi
  sleep 0.1
done
if [ $ready -ne 1 ]; then
  echo "zk-start: ZooKeeper did not come up on 127.0.0.1:$port; see $dir/zookeeper.log" >&2
  tail -n 30 "$dir/zookeeper.log" >&2 || true
  kill "$pid" 2>/dev/null || true
  exit 1
fi

printf 'export VARNIX_TEST_ZK_URI=%q\n' "127.0.0.1:$port"
printf 'export VARNIX_TEST_ZK_CERTS=%q\n' "$dir/client"
printf 'export VARNIX_TEST_ZK_DIR=%q\n' "$dir"

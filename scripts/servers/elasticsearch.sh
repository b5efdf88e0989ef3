#!/usr/bin/env bash
# Starts or stops a single-node Elasticsearch 8.19 for the integration tests.
#
#   bash scripts/servers/elasticsearch.sh start   # prints TAVLO_TEST_ELASTICSEARCH_URL=...
#   bash scripts/servers/elasticsearch.sh stop
#
# The node comes from Maven Central's integration-test distribution
# (org.elasticsearch.distribution.integ-test-zip:elasticsearch), fetched through
# ~/.m2 and unpacked once under ~/.cache/tavlo-test-servers/elasticsearch. That
# distribution carries only the core modules: no scripting (painless), no
# update-by-query or delete-by-query, no analysis-common; the OpenSearch node of
# scripts/servers/opensearch.sh serves those paths. Security is off, the heap is
# bounded to 512 MiB.
#
# Elasticsearch refuses to run as root: the node runs as uid 65534 from a hard-linked
# copy of the unpacked tree inside the state folder (the cache under $HOME is not
# reachable for that user).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
server_init elasticsearch

VERSION=${TAVLO_ELASTICSEARCH_VERSION:-8.19.21}
RUN_UID=65534
JAVA_HOME_DIR=${TAVLO_ELASTICSEARCH_JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v java)")")")}

install() {
  local home=$CACHE_DIR/elasticsearch-$VERSION
  if [[ ! -x "$home/bin/elasticsearch" ]]; then
    local zip=$HOME/.m2/repository/org/elasticsearch/distribution/integ-test-zip/elasticsearch/$VERSION/elasticsearch-$VERSION.zip
    if [[ ! -f "$zip" ]]; then
      server_log "fetching Elasticsearch $VERSION (Maven)"
      (cd "$CACHE_DIR" && mvn -q -B dependency:get \
        -Dartifact="org.elasticsearch.distribution.integ-test-zip:elasticsearch:$VERSION:zip" \
        -Dtransitive=false >&2)
    fi
    server_log "unpacking into $CACHE_DIR"
    rm -rf "$home.tmp"
    mkdir -p "$home.tmp"
    (cd "$home.tmp" && unzip -q "$zip")
    mv "$home.tmp/elasticsearch-$VERSION" "$home"
    rm -rf "$home.tmp"
    chmod -R a+rX "$home"
  fi
  echo "$home"
}

healthy() {
  [[ $(http_status "http://127.0.0.1:$PORT/_cluster/health?wait_for_status=yellow&timeout=1s") == 200 ]]
}

start() {
  local home
  home=$(install)
  server_stop
  mkdir -p "$STATE_DIR"
  cp -al "$home" "$STATE_DIR/home"
  cp -r "$home/config" "$STATE_DIR/config"
  mkdir -p "$STATE_DIR/data" "$STATE_DIR/logs" "$STATE_DIR/tmp"

  PORT=$(server_free_port 1)
  local transport
  transport=$(server_free_port 1)
  cat >>"$STATE_DIR/config/elasticsearch.yml" <<EOF
network.host: 127.0.0.1
http.port: $PORT
transport.port: $transport
discovery.type: single-node
path.data: $STATE_DIR/data
path.logs: $STATE_DIR/logs
xpack.security.enabled: false
xpack.ml.enabled: false
cluster.routing.allocation.disk.threshold_enabled: false
action.destructive_requires_name: true
EOF
  chown -R "$RUN_UID:$RUN_UID" "$STATE_DIR/config" "$STATE_DIR/data" "$STATE_DIR/logs" "$STATE_DIR/tmp"
  chmod 755 "$STATE_DIR"
  echo "$PORT" >"$STATE_DIR/port"

  # -d daemonises once the node has started (or exits non-zero when it could not, e.g.
  # a port taken meanwhile by another program); the pid file is what server_stop reads.
  if ! setpriv --reuid="$RUN_UID" --regid="$RUN_UID" --clear-groups \
    env -i PATH=/usr/bin:/bin ES_JAVA_HOME="$JAVA_HOME_DIR" ES_PATH_CONF="$STATE_DIR/config" \
    ES_TMPDIR="$STATE_DIR/tmp" ES_JAVA_OPTS="-Xms256m -Xmx512m" \
    "$STATE_DIR/home/bin/elasticsearch" -d -p "$STATE_DIR/tmp/es.pid" >"$STATE_DIR/server.log" 2>&1 </dev/null
  then
    server_log "the node did not start; its errors and the end of its log follow"
    grep -m 10 -E 'ERROR|Exception:' "$STATE_DIR/server.log" >&2 || true
    tail -n 15 "$STATE_DIR/server.log" >&2 || true
    exit 1
  fi
  local i
  for i in $(seq 1 50); do
    [[ -s "$STATE_DIR/tmp/es.pid" ]] && break
    sleep 0.2
  done
  cp "$STATE_DIR/tmp/es.pid" "$STATE_DIR/pid" 2>/dev/null || true
  if ! server_wait_ready 90 healthy; then
    cat "$STATE_DIR"/logs/*.log >&2 2>/dev/null || true
    exit 1
  fi
  server_log "Elasticsearch $VERSION on 127.0.0.1:$PORT (pid $(server_pid))"
  echo "TAVLO_TEST_ELASTICSEARCH_URL=http://127.0.0.1:$PORT"
}

case "${1:-}" in
  start) start ;;
  stop) server_stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac

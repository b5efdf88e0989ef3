#!/usr/bin/env bash
# Starts or stops a Neo4j 5.26 server (with APOC) for the integration tests.
#
#   bash scripts/servers/neo4j.sh start   # prints TAVLO_TEST_NEO4J_URL=bolt://127.0.0.1:PORT
#                                         # and TAVLO_TEST_NEO4J_RUNNER (see below)
#   bash scripts/servers/neo4j.sh stop
#
# The server is the in-process database of the Maven artifact
# org.neo4j.test:neo4j-harness, started by the small Java main below with Bolt on
# 127.0.0.1 at a free port, authentication off, a 64 MB page cache and APOC core
# (apoc-core and apoc-common, on the class path and in the plugin folder). The Maven
# project is built under ~/.cache/tavlo-test-servers/neo4j (artifacts in ~/.m2) and
# rebuilt only when this script's project text changes. The JVM heap is bounded.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
server_init neo4j

NEO4J_VERSION=5.26.18
HEAP=${TAVLO_NEO4J_HEAP:-768m}
PROJECT=$CACHE_DIR/runner

write_project() {
  mkdir -p "$1/src/main/java/tavlo"
  cat >"$1/pom.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0"
         xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
         xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 http://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>tavlo</groupId>
  <artifactId>neo4j-test-server</artifactId>
  <version>1</version>
  <properties>
    <maven.compiler.release>17</maven.compiler.release>
    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>
  </properties>
  <dependencies>
    <dependency>
      <groupId>org.neo4j.test</groupId>
      <artifactId>neo4j-harness</artifactId>
      <version>${NEO4J_VERSION}</version>
    </dependency>
    <dependency>
      <groupId>org.neo4j.procedure</groupId>
      <artifactId>apoc-core</artifactId>
      <version>${NEO4J_VERSION}</version>
    </dependency>
    <dependency>
      <groupId>org.neo4j.procedure</groupId>
      <artifactId>apoc-common</artifactId>
      <version>${NEO4J_VERSION}</version>
    </dependency>
  </dependencies>
  <build>
    <plugins>
      <plugin>
        <groupId>org.apache.maven.plugins</groupId>
        <artifactId>maven-compiler-plugin</artifactId>
        <version>3.13.0</version>
      </plugin>
      <plugin>
        <groupId>org.apache.maven.plugins</groupId>
        <artifactId>maven-dependency-plugin</artifactId>
        <version>3.6.1</version>
        <executions>
          <execution>
            <id>copy</id>
            <phase>package</phase>
            <goals><goal>copy-dependencies</goal></goals>
            <configuration><outputDirectory>\${project.build.directory}/lib</outputDirectory></configuration>
          </execution>
        </executions>
      </plugin>
    </plugins>
  </build>
</project>
EOF
  cat >"$1/src/main/java/tavlo/Neo4jTestServer.java" <<'EOF'
package tavlo;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import org.neo4j.configuration.GraphDatabaseSettings;
import org.neo4j.configuration.connectors.BoltConnector;
import org.neo4j.configuration.helpers.SocketAddress;
import org.neo4j.harness.Neo4j;
import org.neo4j.harness.Neo4jBuilders;

// Runs an in-process Neo4j with Bolt on 127.0.0.1:<port> until it is stopped.
// Arguments: port, data folder, plugin folder.
public final class Neo4jTestServer {
  public static void main(String[] args) throws Exception {
    int port = Integer.parseInt(args[0]);
    Path data = Path.of(args[1]);
    Path plugins = Path.of(args[2]);
    Files.createDirectories(data);
    Neo4j db = Neo4jBuilders.newInProcessBuilder(data)
        .withDisabledServer()
        .withConfig(BoltConnector.enabled, true)
        .withConfig(BoltConnector.listen_address, new SocketAddress("127.0.0.1", port))
        .withConfig(BoltConnector.advertised_address, new SocketAddress("127.0.0.1", port))
        .withConfig(GraphDatabaseSettings.auth_enabled, false)
        .withConfig(GraphDatabaseSettings.pagecache_memory, 64L * 1024 * 1024)
        .withConfig(GraphDatabaseSettings.plugin_dir, plugins)
        .withConfig(GraphDatabaseSettings.procedure_unrestricted, List.of("apoc.*"))
        .build();
    CountDownLatch stopped = new CountDownLatch(1);
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      db.close();
      stopped.countDown();
    }));
    System.out.println("ready " + db.boltURI());
    System.out.flush();
    stopped.await();
  }
}
EOF
}

# Builds the runner when missing or when the project text changed.
build_runner() {
  local fresh=$CACHE_DIR/runner.new
  rm -rf "$fresh"
  write_project "$fresh"
  local want have=""
  want=$(cat "$fresh/pom.xml" "$fresh/src/main/java/tavlo/Neo4jTestServer.java" | sha256sum | cut -d' ' -f1)
  [[ -f "$PROJECT/.built" ]] && have=$(cat "$PROJECT/.built")
  if [[ "$want" == "$have" && -d "$PROJECT/target/lib" ]]; then
    rm -rf "$fresh"
    return 0
  fi
  server_log "building the Neo4j runner (Maven; the first build downloads about 410 MB into ~/.m2)"
  local t0=$SECONDS
  (cd "$fresh" && mvn -q -B -DskipTests package >"$CACHE_DIR/build.log" 2>&1) || {
    server_log "the Maven build failed; its log follows"
    cat "$CACHE_DIR/build.log" >&2
    return 1
  }
  mkdir -p "$fresh/plugins"
  cp "$fresh"/target/lib/apoc-core-*.jar "$fresh"/target/lib/apoc-common-*.jar "$fresh/plugins/"
  echo "$want" >"$fresh/.built"
  rm -rf "$PROJECT"
  mv "$fresh" "$PROJECT"
  server_log "runner built in $((SECONDS - t0)) s"
}

bolt_open() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }
ready() { grep -q '^ready ' "$STATE_DIR/server.log" && bolt_open; }

start() {
  build_runner
  server_stop
  mkdir -p "$STATE_DIR"
  PORT=$(server_free_port 1)
  local t0=$SECONDS
  server_start java "-Xms256m" "-Xmx$HEAP" -XX:+UseSerialGC \
    -cp "$PROJECT/target/classes:$PROJECT/target/lib/*" \
    tavlo.Neo4jTestServer "$PORT" "$STATE_DIR/data" "$PROJECT/plugins"
  echo "$PORT" >"$STATE_DIR/port"
  server_wait_ready 120 ready
  server_log "Neo4j $NEO4J_VERSION on 127.0.0.1:$PORT (pid $(server_pid)), ready in $((SECONDS - t0)) s"
  echo "TAVLO_TEST_NEO4J_URL=bolt://127.0.0.1:$PORT"
  # Tests that stall or stop a server start a private one from the runner:
  # java -cp "<runner>/target/classes:<runner>/target/lib/*" tavlo.Neo4jTestServer PORT DATA <runner>/plugins
  echo "TAVLO_TEST_NEO4J_RUNNER=$PROJECT"
}

# Bolt's graceful shutdown takes about 12 s: wait up to 30 s, then kill.
stop() { server_stop TERM 300; }

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac

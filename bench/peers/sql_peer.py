# The Python peer of bench_sql_peer: psycopg (PostgreSQL) or PyMySQL (MariaDB) on a kept
# autocommit connection, timing its own calls. Driven over stdin, one operation a line:
#   s1          SELECT 1 AS v
#   ten         ten rows by a bound range of keys (psycopg prepares it from its fifth run)
#   ten_plain   the same on a second connection that never prepares (PostgreSQL)
# and answers "<nanoseconds> <rows>" a line. Any other line ends it.
import sys
import time
from urllib.parse import unquote, urlparse

kind, url = sys.argv[1], sys.argv[2]
u = urlparse(url)
args = dict(host=u.hostname, port=u.port, user=unquote(u.username or ""), password=unquote(u.password or ""))
database = u.path.lstrip("/")
TEN = "SELECT id, a, b FROM tavlo_bench_peer WHERE id >= %s AND id < %s"

if kind == "postgresql":
    import psycopg

    conn = psycopg.connect(dbname=database, autocommit=True, **args)
    plain = psycopg.connect(dbname=database, autocommit=True, **args)
    plain.prepare_threshold = None
else:
    import pymysql

    conn = pymysql.connect(database=database, autocommit=True, **args)
    plain = conn

cursor = conn.cursor()
plain_cursor = plain.cursor()
clock = time.perf_counter_ns
out = sys.stdout
for line in sys.stdin:
    op = line.strip()
    if op == "s1":
        t0 = clock()
        cursor.execute("SELECT 1 AS v")
        rows = cursor.fetchall()
        t1 = clock()
    elif op == "ten":
        t0 = clock()
        cursor.execute(TEN, (40, 50))
        rows = cursor.fetchall()
        t1 = clock()
    elif op == "ten_plain":
        t0 = clock()
        plain_cursor.execute(TEN, (40, 50))
        rows = plain_cursor.fetchall()
        t1 = clock()
    else:
        break
    out.write(f"{t1 - t0} {len(rows)}\n")
    out.flush()

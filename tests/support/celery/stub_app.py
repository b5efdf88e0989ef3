"""A Celery application for the tests: a real worker that takes the eviction task.

Started by scripts/servers/celery.sh as `celery -A stub_app worker` (prefork). Its
"tavlo_datastore.cache.evict_loop" records what it received (task name, request id,
queue and keyword arguments) as JSON under the Redis key
"tavlo_stub:received:<task id>" of the broker, then sleeps until the task is revoked
with terminate (or for at most ten minutes).
"""

import json
import os
import time

import redis
from celery import Celery

BROKER_URL = os.environ["TAVLO_CELERY_BROKER_URL"]
RECORD_PREFIX = "tavlo_stub:received:"

app = Celery("tavlo_stub", broker=BROKER_URL)
app.conf.update(
    worker_prefetch_multiplier=1,
    worker_hijack_root_logger=False,
    broker_connection_retry_on_startup=True,
    task_ignore_result=True,
)


@app.task(name="tavlo_datastore.cache.evict_loop", bind=True)
def evict_loop(self, *args, **kwargs):
    record = {
        "name": self.name,
        "id": self.request.id,
        "queue": (self.request.delivery_info or {}).get("routing_key"),
        "args": list(args),
        "kwargs": kwargs,
    }
    client = redis.Redis.from_url(BROKER_URL)
    key = RECORD_PREFIX + str(self.request.id)
    client.rpush(key, json.dumps(record))
    client.expire(key, 3600)
    client.close()
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        time.sleep(0.2)

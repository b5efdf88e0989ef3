"""Celery's own client, for the tests: sends, inspects and revokes as an application would.

    python drive.py send <name> <task id> <queue> <kwargs JSON>
    python drive.py inspect active|reserved|ping       # prints the reply as JSON
    python drive.py revoke <task id> [terminate]

The broker URL comes from TAVLO_CELERY_BROKER_URL.
"""

import json
import os
import sys

from celery import Celery
from celery.result import AsyncResult

app = Celery("tavlo_drive", broker=os.environ["TAVLO_CELERY_BROKER_URL"])


def main(argv):
    command = argv[1]
    if command == "send":
        name, task_id, queue, kwargs = argv[2], argv[3], argv[4], json.loads(argv[5])
        result = app.send_task(name, task_id=task_id, kwargs=kwargs, queue=queue)
        print(json.dumps({"id": result.id}))
    elif command == "inspect":
        reply = getattr(app.control.inspect(timeout=1.0), argv[2])()
        print(json.dumps(reply))
    elif command == "revoke":
        AsyncResult(argv[2], app=app).revoke(terminate=len(argv) > 3 and argv[3] == "terminate")
        print(json.dumps({"revoked": argv[2]}))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)

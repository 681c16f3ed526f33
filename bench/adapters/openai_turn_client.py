"""The reference client of bench_adapters_openai_turn: Python's http.client
with one kept-alive connection, posting the very body the invoker sent to the
same scripted server, reading and parsing each reply.

    openai_turn_client.py PORT BODY_FILE KEY

Reads a number of turns per line on standard input, runs them, and answers
each line with the seconds they took; ends at the end of its input.
"""

import http.client
import json
import sys
import time


def main() -> None:
    port = int(sys.argv[1])
    with open(sys.argv[2], "rb") as file:
        body = file.read()
    headers = {
        "Content-Type": "application/json",
        "Accept": "application/json",
        "Authorization": "Bearer " + sys.argv[3],
    }
    connection = http.client.HTTPConnection("127.0.0.1", port)
    for line in sys.stdin:
        turns = int(line)
        start = time.perf_counter()
        for _ in range(turns):
            connection.request("POST", "/v1/chat/completions", body=body, headers=headers)
            reply = connection.getresponse()
            data = reply.read()
            if reply.status != 200:
                raise SystemExit(f"status {reply.status}")
            json.loads(data)
        print(time.perf_counter() - start, flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Waits for a device to answer on the broker: sends it a PING command every few milliseconds
and prints the Unix time at which its first PONG arrives, then exits.

The broker drops a command while the device has no session (QoS 0, not retained), so the first
PONG comes from the first PING after the device's session is accepted and subscribed; the
interval between PINGs bounds the error. Prints "ready" on standard error once connected.

usage: first_pong.py HOST PORT CAFILE CERT KEY DEVICE_ID [INTERVAL_MS] [TIMEOUT_S]
"""

import json
import sys
import threading
import time

import paho.mqtt.client as mqtt


def main():
    if len(sys.argv) < 7:
        sys.exit(__doc__)
    host, port, cafile, cert, key, device = sys.argv[1:7]
    interval = float(sys.argv[7]) / 1000 if len(sys.argv) > 7 else 0.005
    timeout = float(sys.argv[8]) if len(sys.argv) > 8 else 60
    prefix = "orlimo/quorvin/" + device
    answered = threading.Event()
    subscribed = threading.Event()
    arrival = []

    if hasattr(mqtt, "CallbackAPIVersion"):  # paho-mqtt 2
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id="bench-first-pong")
    else:
        client = mqtt.Client(client_id="bench-first-pong")
    client.tls_set(ca_certs=cafile, certfile=cert, keyfile=key)

    def on_message(_client, _userdata, _message):
        if not arrival:
            arrival.append(time.time())
            answered.set()

    client.on_connect = lambda c, u, f, rc: c.subscribe(prefix + "/pong", qos=0)
    client.on_subscribe = lambda c, u, mid, q: subscribed.set()
    client.on_message = on_message
    client.connect(host, int(port), keepalive=60)
    client.loop_start()
    if not subscribed.wait(10):
        sys.exit("not subscribed")
    print("ready", file=sys.stderr, flush=True)
    deadline = time.monotonic() + timeout
    n = 0
    while not answered.is_set() and time.monotonic() < deadline:
        n += 1
        command = {"type": "PING", "command_id": "bench-%d" % n, "request_id": "bench-%d" % n,
                   "payload": {}}
        client.publish(prefix + "/commands", json.dumps(command), qos=0)
        answered.wait(interval)
    client.loop_stop()
    client.disconnect()
    if not arrival:
        sys.exit("no PONG within %g s" % timeout)
    print("%.6f" % arrival[0])


if __name__ == "__main__":
    main()

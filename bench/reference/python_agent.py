#!/usr/bin/python3
"""A typical interpreted monitoring agent, as a reference for Quorvin's idle footprint.

It keeps one mutual-TLS MQTT session (paho-mqtt, QoS 1, keep-alive 60 s) and, on Quorvin's
default schedule, publishes a heartbeat with the host's inventory every 60 s and metrics
(CPU over one second, memory, disk of /) every 300 s, in the same envelope and topics, from a
main loop that ticks once a second like Quorvin's. It answers a PING command with a PONG. It writes "connected <unix time>" to
standard error when the broker accepts the session.

usage: python_agent.py --host H --port P --cafile CA --cert CERT --key KEY --device-id ID
                       [--heartbeat 60] [--telemetry 300]
"""

import argparse
import datetime
import json
import platform
import signal
import socket
import sys
import time

import paho.mqtt.client as mqtt
import psutil


def envelope(device_id, msg_type, payload):
    ts = datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")
    return json.dumps({"v": 1, "ts": ts, "device_id": device_id, "type": msg_type,
                       "payload": payload})


def inventory():
    addresses = []
    for name, entries in psutil.net_if_addrs().items():
        if name == "lo":
            continue
        addresses += [e.address for e in entries if e.family == socket.AF_INET]
    return {
        "hostname": socket.gethostname(),
        "platform": sys.platform,
        "os_version": platform.release(),
        "cpu_model": platform.processor(),
        "ram_mb": psutil.virtual_memory().total // 2**20,
        "disk_gb": psutil.disk_usage("/").total // 2**30,
        "ip_addresses": addresses,
    }


def metrics():
    memory = psutil.virtual_memory()
    disk = psutil.disk_usage("/")
    return {
        "cpu_percent": psutil.cpu_percent(interval=1),
        "memory_percent": memory.percent,
        "memory_used_mb": (memory.total - memory.available) // 2**20,
        "disk_percent": disk.percent,
        "disk_used_gb": disk.used // 2**30,
    }


def main():
    parser = argparse.ArgumentParser()
    for name in ("--host", "--cafile", "--cert", "--key", "--device-id"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--heartbeat", type=float, default=60)
    parser.add_argument("--telemetry", type=float, default=300)
    args = parser.parse_args()

    running = True

    def stop(_signum, _frame):
        nonlocal running
        running = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    prefix = "orlimo/quorvin/" + args.device_id
    if hasattr(mqtt, "CallbackAPIVersion"):  # paho-mqtt 2
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id=args.device_id)
    else:
        client = mqtt.Client(client_id=args.device_id)
    client.tls_set(ca_certs=args.cafile, certfile=args.cert, keyfile=args.key)

    def on_connect(_client, _userdata, _flags, rc):
        if rc == 0:
            print("connected %.6f" % time.time(), file=sys.stderr, flush=True)
            client.subscribe(prefix + "/commands", qos=1)

    def on_message(_client, _userdata, message):
        try:
            command = json.loads(message.payload)
        except ValueError:
            return
        if str(command.get("type", "")).upper() == "PING":
            publish("PONG", {"request_id": command.get("request_id")})

    client.on_connect = on_connect
    client.on_message = on_message
    client.connect(args.host, args.port, keepalive=60)
    client.loop_start()

    def publish(msg_type, payload):
        client.publish(prefix + "/" + msg_type.lower(), envelope(args.device_id, msg_type, payload),
                       qos=1)

    last_heartbeat = last_telemetry = 0.0
    while running:
        now = time.monotonic()
        if now - last_heartbeat >= args.heartbeat:
            payload = {"status": "ONLINE"}
            payload.update(inventory())
            publish("HEARTBEAT", payload)
            last_heartbeat = now
        if now - last_telemetry >= args.telemetry:
            publish("TELEMETRY", metrics())
            last_telemetry = now
        time.sleep(1)
    client.loop_stop()
    client.disconnect()


if __name__ == "__main__":
    main()

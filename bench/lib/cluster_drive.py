#!/usr/bin/python3
"""Drives a fleet through a broker node's failure and prints what it saw, as one JSON object.

As the operator's console would, it sends PING commands (QoS 1) to every device and counts the
PONGs. First a baseline round, then a cross-device attempt with one device's own certificate
(subscribe to and publish on another device's commands), then ACTION (a shell command: kill or
stop a node), then a round every INTERVAL seconds to every device until each has answered a
PING sent after the action (and two rounds more), or WINDOW seconds have passed; then GRACE
seconds for late answers. Every loop is bounded in rounds and time.

Reported: baseline answers and round trip, for each device the time from the action until its
first PONG to a PING sent after the action, PINGs acknowledged by the broker but never
answered (lost), PONGs beyond the first for one command id (duplicated), PONGs that came more
than 5 s after their PING (late), and the cross-device attempt's outcome.

usage: cluster_drive.py --host ADDR --port N --ca FILE --cert FILE --key FILE --devices FILE
         [--action CMD] [--window S] [--interval S] [--grace S] [--send-username]
         [--cross-cert FILE --cross-key FILE --cross-user ID --cross-target ID]
"""

import argparse
import json
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt


def make_client(client_id, args, cert, key, username=None):
    if hasattr(mqtt, "CallbackAPIVersion"):  # paho-mqtt 2
        client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id=client_id,
                             clean_session=True)
    else:
        client = mqtt.Client(client_id=client_id, clean_session=True)
    client.tls_set(ca_certs=args.ca, certfile=cert, keyfile=key)
    if username and args.send_username:
        client.username_pw_set(username)
    return client


class Console:
    """The console's session: sends PINGs, records PONGs per command id (thread-safe)."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.sent = {}  # command id -> (device, time sent)
        self.acked_mids = set()  # message ids the broker acknowledged
        self.mids = {}  # message id -> command id
        self.pongs = {}  # command id -> [arrival times]
        self.subscribed = threading.Event()
        self.client = make_client("bench-console", args, args.cert, args.key,
                                  username="bench-console")
        # No in-flight window: with paho's default of 20, PINGs to the devices of a hung node,
        # which the broker does not acknowledge until it counts the node as down, would hold
        # back the PINGs to every other device, and the console, not the broker, would make
        # them late.
        self.client.max_inflight_messages_set(0)
        self.client.on_connect = self._on_connect
        self.client.on_subscribe = lambda c, u, mid, granted: self.subscribed.set()
        self.client.on_message = self._on_message
        self.client.on_publish = self._on_publish
        self.client.connect(args.host, args.port, keepalive=30)
        self.client.loop_start()

    def _on_connect(self, client, _userdata, _flags, rc):
        if rc == 0:
            client.subscribe("orlimo/quorvin/+/pong", qos=1)

    def _on_message(self, _client, _userdata, message):
        try:
            envelope = json.loads(message.payload)
            request = (envelope.get("payload") or {}).get("request_id") or envelope.get("request_id")
        except (ValueError, AttributeError):
            return
        now = time.time()
        with self.lock:
            if request in self.sent:
                self.pongs.setdefault(request, []).append(now)

    def _on_publish(self, _client, _userdata, mid):
        with self.lock:
            self.acked_mids.add(mid)

    def acked(self):
        """The command ids the broker acknowledged."""
        with self.lock:
            return {self.mids[mid] for mid in self.acked_mids if mid in self.mids}

    def ping(self, device, command_id):
        command = {"type": "PING", "command_id": command_id, "request_id": command_id,
                   "payload": {}}
        with self.lock:
            self.sent[command_id] = (device, time.time())
        # Not under the lock: the network thread takes paho's locks before our callbacks'.
        info = self.client.publish("orlimo/quorvin/%s/commands" % device, json.dumps(command),
                                   qos=1)
        with self.lock:
            self.mids[info.mid] = command_id

    def answered(self, command_id):
        with self.lock:
            return bool(self.pongs.get(command_id))

    def first_pong(self, command_id):
        with self.lock:
            times = self.pongs.get(command_id)
            return times[0] if times else None

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def cross_device(args, console):
    """One device's certificate tries another's commands: subscribe, then publish a PING.

    Returns what the broker answered and what was delivered: to the intruding session (any
    message on the other device's topics) and to the other device (a PONG to that PING)."""
    result = {"subscribe": "no answer", "publish": "no answer", "delivered_to_intruder": 0,
              "answered_by_target": False}
    granted = threading.Event()
    connected = threading.Event()
    received = []
    client = make_client(args.cross_user + "-cross", args, args.cross_cert, args.cross_key,
                         username=args.cross_user)
    target = "orlimo/quorvin/%s/" % args.cross_target
    state = {"rc": None, "closed": False, "puback": False}

    def on_connect(_c, _u, _f, rc):
        state["rc"] = rc
        connected.set()

    def on_subscribe(_c, _u, _mid, qos):
        result["subscribe"] = ("refused (0x%02x)" % qos[0]) if qos and qos[0] >= 128 else "granted QoS %d" % qos[0]
        granted.set()

    def on_disconnect(_c, _u, _rc):
        state["closed"] = True
        granted.set()

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_disconnect = on_disconnect
    client.on_message = lambda c, u, m: received.append(m.topic)
    client.on_publish = lambda c, u, mid: state.update(puback=True)
    try:
        client.connect(args.host, args.port, keepalive=30)
    except OSError as error:
        result["connect"] = "failed: %s" % error
        return result
    client.loop_start()
    connected.wait(10)
    result["connect"] = "accepted" if state["rc"] == 0 else "refused (%s)" % state["rc"]
    if state["rc"] == 0:
        client.subscribe(target + "#", qos=1)
        granted.wait(10)
        if state["closed"] and result["subscribe"] == "no answer":
            result["subscribe"] = "connection closed"
        if not state["closed"]:
            command_id = "cross-%d" % int(time.time())
            with console.lock:
                console.sent[command_id] = (args.cross_target, time.time())
            client.publish(target + "commands", json.dumps(
                {"type": "PING", "command_id": command_id, "request_id": command_id,
                 "payload": {}}), qos=1)
            # The console too sends the target a PING the intruder could see if it were let in.
            console.ping(args.cross_target, "cross-console-%d" % int(time.time()))
            time.sleep(5)
            result["publish"] = ("acknowledged" if state["puback"] else
                                 "connection closed" if state["closed"] else "no answer")
            result["answered_by_target"] = console.answered(command_id)
            with console.lock:
                del console.sent[command_id]
    result["delivered_to_intruder"] = len(received)
    client.loop_stop()
    client.disconnect()
    return result


def main():
    parser = argparse.ArgumentParser()
    for name in ("host", "ca", "cert", "key", "devices"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--action", default="")
    parser.add_argument("--window", type=float, default=120)
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--grace", type=float, default=10)
    # The certificate's identity as the user name (ejabberd: the user name, or else the client
    # id, must match the certificate); RabbitMQ takes it from the certificate and wants none.
    parser.add_argument("--send-username", action="store_true")
    for name in ("cross-cert", "cross-key", "cross-user", "cross-target"):
        parser.add_argument("--" + name, default="")
    args = parser.parse_args()
    with open(args.devices) as lines:
        devices = [line.strip() for line in lines if line.strip()]

    console = Console(args)
    if not console.subscribed.wait(15):
        sys.exit("cluster_drive: the console's session was not subscribed within 15 s")
    report = {"devices": len(devices)}
    # Every scenario's command ids are its own: an agent with a session that is not clean drops
    # a command id it has already handled, so ids repeated from an earlier scenario would count
    # as lost.
    scene = "%x" % int(time.time() * 1000)

    for device in devices:
        console.ping(device, "base-%s-%s" % (scene, device))
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not all(
            console.answered("base-%s-%s" % (scene, d)) for d in devices):
        time.sleep(0.05)
    base = {d: "base-%s-%s" % (scene, d) for d in devices}
    trips = sorted(console.first_pong(base[d]) - console.sent[base[d]][1]
                   for d in devices if console.answered(base[d]))
    report["baseline_answered"] = len(trips)
    report["baseline_rtt_ms"] = round(trips[len(trips) // 2] * 1000, 1) if trips else None

    if args.cross_cert:
        report["cross_device"] = cross_device(args, console)

    back = {}
    t0 = time.time()
    if args.action:
        subprocess.run(args.action, shell=True, check=False, timeout=120, stdout=sys.stderr)
    report["action_s"] = round(time.time() - t0, 2)
    rounds = 0
    extra = 0
    end = time.monotonic() + args.window
    while time.monotonic() < end and extra < 3:
        rounds += 1
        for device in devices:
            console.ping(device, "r%d-%s-%s" % (rounds, scene, device))
        step_end = time.monotonic() + args.interval
        while time.monotonic() < step_end:
            time.sleep(0.05)
        for r in range(1, rounds + 1):
            for device in devices:
                if device not in back:
                    first = console.first_pong("r%d-%s-%s" % (r, scene, device))
                    if first is not None:
                        back[device] = first - t0
        if len(back) == len(devices):
            extra += 1
    time.sleep(args.grace)
    console.stop()

    acked = console.acked()
    with console.lock:
        after = {c: v for c, v in console.sent.items() if c.startswith("r")}
        lost = [c for c in after if c in acked and not console.pongs.get(c)]
        duplicated = sum(len(console.pongs.get(c, [])) - 1 for c in after
                         if len(console.pongs.get(c, [])) > 1)
        late = sum(1 for c, (_, sent) in after.items()
                   if console.pongs.get(c) and console.pongs[c][0] - sent > 5)
        unacked = sum(1 for c in after if c not in acked)
    times = sorted(back.values())
    # The devices the failure cut off: a PING of theirs lost or answered late.
    cut = {after[c][0] for c in lost} | {
        d for c, (d, sent) in after.items()
        if console.pongs.get(c) and console.pongs[c][0] - sent > 5}
    cut_times = sorted(back[d] for d in cut if d in back)
    report.update({
        "cut_off": len(cut),
        "cut_off_back_median_s": round(cut_times[len(cut_times) // 2], 2) if cut_times else None,
        "rounds": rounds,
        "pings_sent": len(after),
        "pings_unacknowledged": unacked,
        "pings_lost": len(lost),
        "pongs_duplicated": duplicated,
        "pongs_late": late,
        "back": len(back),
        "back_all_s": round(times[-1], 2) if len(back) == len(devices) else None,
        "back_median_s": round(times[len(times) // 2], 2) if times else None,
        "back_min_s": round(times[0], 2) if times else None,
        "not_back": sorted(set(devices) - set(back)),
    })
    print(json.dumps(report))


if __name__ == "__main__":
    main()

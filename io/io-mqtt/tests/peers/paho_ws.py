#!/usr/bin/python3
# Eclipse Paho (Debian python3-paho-mqtt) as a broker's WebSocket client: subscribes to a topic,
# publishes one message to it at QoS 1 and prints what comes back as "<topic> <payload> <qos>".
# Usage: paho_ws.py <port> <3.1|3.1.1|5> <topic>; exits 0 once the message came back, 1 otherwise.
import sys
import threading

import paho.mqtt.client as mqtt

port, version, topic = int(sys.argv[1]), sys.argv[2], sys.argv[3]
protocol = {"3.1": mqtt.MQTTv31, "3.1.1": mqtt.MQTTv311, "5": mqtt.MQTTv5}[version]
done = threading.Event()
subscribed = threading.Event()

client = mqtt.Client(client_id="paho-" + version, protocol=protocol, transport="websockets")
client.ws_set_options(path="/mqtt")


def on_connect(c, userdata, flags, rc, properties=None):
    c.subscribe(topic, qos=1)


def on_subscribe(c, userdata, mid, granted, properties=None):
    subscribed.set()


def on_message(c, userdata, msg):
    print(msg.topic, msg.payload.decode(), msg.qos, flush=True)
    done.set()


client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect("127.0.0.1", port, keepalive=30)
client.loop_start()
if subscribed.wait(10):
    client.publish(topic, "from paho " + version, qos=1)
ok = done.wait(10)
client.disconnect()
client.loop_stop()
sys.exit(0 if ok else 1)

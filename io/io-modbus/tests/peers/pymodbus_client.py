#!/usr/bin/env python3
"""A Modbus master built on pymodbus, run by the interoperability tests against our simulator.

    pymodbus_client.py tcp|udp <host> <port> <op>...
    pymodbus_client.py rtu|ascii <device> <op>...

The operations and the output are those of wb_libmodbus_client (one line per operation: "ok ...",
"exc N" for a Modbus exception, "err <text>" for anything else).
"""
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient, ModbusUdpClient
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


def words(text):
    return [int(w, 16) for w in text.split(",") if w]


def run(client, slave, op):
    kind, _, rest = op.partition(":")
    args = rest.split(":")
    if kind == "slave":
        return int(args[0]), "ok"
    if kind in ("r1", "r2"):
        a, n = int(args[0]), int(args[1])
        read = client.read_coils if kind == "r1" else client.read_discrete_inputs
        r = read(a, n, slave=slave)
        if r.isError():
            return slave, failure(r)
        return slave, "ok " + " ".join("1" if b else "0" for b in r.bits[:n])
    if kind in ("r3", "r4"):
        a, n = int(args[0]), int(args[1])
        read = client.read_holding_registers if kind == "r3" else client.read_input_registers
        r = read(a, n, slave=slave)
        if r.isError():
            return slave, failure(r)
        return slave, "ok " + " ".join(f"{w:04x}" for w in r.registers)
    if kind == "w5":
        r = client.write_coil(int(args[0]), args[1] == "1", slave=slave)
    elif kind == "w6":
        r = client.write_register(int(args[0]), int(args[1], 16), slave=slave)
    elif kind == "w15":
        r = client.write_coils(int(args[0]), [c == "1" for c in args[1]], slave=slave)
    elif kind == "w16":
        r = client.write_registers(int(args[0]), words(args[1]), slave=slave)
    elif kind == "w22":
        # mask_write_register and readwrite_registers hand their arguments to the request, which
        # takes the unit as "unit".
        r = client.mask_write_register(address=int(args[0]), and_mask=int(args[1], 16), or_mask=int(args[2], 16),
                                       unit=slave)
    elif kind == "w23":
        r = client.readwrite_registers(read_address=int(args[0]), read_count=int(args[1]),
                                       write_address=int(args[2]), write_registers=words(args[3]), unit=slave)
        if r.isError():
            return slave, failure(r)
        return slave, "ok " + " ".join(f"{w:04x}" for w in r.registers)
    else:
        return slave, f"err bad operation {op}"
    return slave, failure(r) if r.isError() else "ok"


def failure(r):
    code = getattr(r, "exception_code", None)
    return f"exc {code}" if code is not None else f"err {r}"


def main():
    mode = sys.argv[1]
    if mode in ("tcp", "udp"):
        cls = ModbusTcpClient if mode == "tcp" else ModbusUdpClient
        client = cls(sys.argv[2], port=int(sys.argv[3]), timeout=2, retries=0)
        ops, slave = sys.argv[4:], 0
    else:
        framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
        client = ModbusSerialClient(port=sys.argv[2], framer=framer, baudrate=115200, timeout=2, retries=0)
        ops, slave = sys.argv[3:], 1
    if not client.connect():
        print("err connect")
        return 1
    for op in ops:
        try:
            slave, line = run(client, slave, op)
        except Exception as exc:  # a peer's failure is part of the output, not a crash
            line = f"err {exc}"
        print(line, flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A Modbus slave built on pymodbus, started by the interoperability tests.

    pymodbus_server.py tcp|udp <port-file> <dump-file>
    pymodbus_server.py rtu|ascii <device> <ready-file> <dump-file>

TCP and UDP listen on 127.0.0.1 on a port the system chooses and write it to <port-file>; RTU
and ASCII open <device> at 115200 8N1 and then create <ready-file>. Every unit id shares one
memory of 400 entries per table from address 0: discrete input i is ON when i is a multiple of 3,
input register i holds 0x1000 + i. After every answered request the first 200 coils and holding
registers are written to <dump-file> as "co <0/1 digits>" and "hr <hex words>".
"""
import asyncio
import logging
import os
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer, ModbusUdpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer, ModbusSocketFramer

TABLE = 400
DUMPED = 200


def write_file(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main():
    # The exceptions the tests provoke on purpose are no news.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    mode = sys.argv[1]
    slave = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(TABLE)]),
        co=ModbusSequentialDataBlock(0, [False] * TABLE),
        hr=ModbusSequentialDataBlock(0, [0] * TABLE),
        ir=ModbusSequentialDataBlock(0, [0x1000 + i for i in range(TABLE)]),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves=slave, single=True)
    dump_path = sys.argv[-1]

    def dump():
        coils = slave.getValues(1, 0, DUMPED)
        regs = slave.getValues(3, 0, DUMPED)
        write_file(dump_path, "co " + "".join("1" if c else "0" for c in coils) + "\n"
                   + "hr " + " ".join(f"{r:04x}" for r in regs) + "\n")

    def after(response):
        dump()
        return response, False

    async def run():
        dump()
        if mode == "tcp":
            server = ModbusTcpServer(context, ModbusSocketFramer, None, ("127.0.0.1", 0), response_manipulator=after)
            task = asyncio.create_task(server.serve_forever())
            await server.serving
            write_file(sys.argv[2], f"{server.server.sockets[0].getsockname()[1]}\n")
            await task
        elif mode == "udp":
            server = ModbusUdpServer(context, ModbusSocketFramer, None, ("127.0.0.1", 0), response_manipulator=after)
            task = asyncio.create_task(server.serve_forever())
            await server.serving
            write_file(sys.argv[2], f"{server.protocol.get_extra_info('sockname')[1]}\n")
            await task
        else:
            framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
            server = ModbusSerialServer(context, framer=framer, port=sys.argv[2], baudrate=115200,
                                        response_manipulator=after)
            await server.start()
            write_file(sys.argv[3], "ready\n")
            while True:
                await asyncio.sleep(3600)

    asyncio.run(run())


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The reference for the signed-call benchmark: impacket's DCE/RPC client making the same
ept_map call over one association bound with NTLM at PktIntegrity.

Usage: impacket_client.py HOST PORT DOMAIN USER PASSWORD [seconds]"""
import sys
import time

from impacket.dcerpc.v5 import epm, transport
from impacket.dcerpc.v5.rpcrt import RPC_C_AUTHN_LEVEL_PKT_INTEGRITY
from impacket.uuid import uuidtup_to_bin

host, port, domain, user, password = sys.argv[1:6]
seconds = float(sys.argv[6]) if len(sys.argv) > 6 else 3.0
t = transport.DCERPCTransportFactory('ncacn_ip_tcp:%s[%s]' % (host, port))
t.set_credentials(user, password, domain)
d = t.get_dce_rpc()
d.set_auth_level(RPC_C_AUTHN_LEVEL_PKT_INTEGRITY)
d.connect()
d.bind(epm.MSRPC_UUID_PORTMAP)
import socket
from struct import unpack

remote_if = uuidtup_to_bin(('E1AF8308-5D1F-11C9-91A4-08002B14A0FA', '3.0'))
ndr = uuidtup_to_bin(('8a885d04-1ceb-11c9-9fe8-08002b104860', '2.0'))
interface = epm.EPMRPCInterface()
interface['InterfaceUUID'] = remote_if[:16]
interface['MajorVersion'] = unpack('<H', remote_if[16:18])[0]
interface['MinorVersion'] = unpack('<H', remote_if[18:])[0]
data_rep = epm.EPMRPCDataRepresentation()
data_rep['DataRepUuid'] = ndr[:16]
data_rep['MajorVersion'] = unpack('<H', ndr[16:18])[0]
data_rep['MinorVersion'] = unpack('<H', ndr[18:])[0]
prot = epm.EPMProtocolIdentifier()
prot['ProtIdentifier'] = epm.FLOOR_RPCV5_IDENTIFIER
port_addr = epm.EPMPortAddr()
port_addr['IpPort'] = 0
host_addr = epm.EPMHostAddr()
host_addr['Ip4addr'] = socket.inet_aton('0.0.0.0')
tower = epm.EPMTower()
tower['NumberOfFloors'] = 5
tower['Floors'] = interface.getData() + data_rep.getData() + prot.getData() + port_addr.getData() + host_addr.getData()
req = epm.ept_map()
req['max_towers'] = 4
req['map_tower']['tower_length'] = len(tower)
req['map_tower']['tower_octet_string'] = tower.getData()
n = 0
start = time.time()
while time.time() - start < seconds:
    d.request(req)
    n += 1
print('impacket signed ept_map calls: %.0f per second (%d calls)' % (n / (time.time() - start), n))

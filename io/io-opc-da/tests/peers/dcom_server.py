#!/usr/bin/env python3
"""A fake DCOM host for the OPC DA client's tests, on top of the scripted DCE/RPC server.

One listener serves both roles of a Windows machine: the service control manager
(IRemoteSCMActivator::RemoteCreateInstance) and the object exporter of the objects it
activates (IRemUnknown::RemQueryInterface). The client's activation request is decoded with
impacket's dcomrt structures and checked field by field; a request that does not decode or
carries an unexpected field is answered with the fault 0x000006F7 (bad stub data) and the
reason on stderr.

It also plays an OPC DA server: the server list (CLSIDFromProgID), IOPCServer::AddGroup,
IOPCItemMgt::AddItems, IOPCSyncIO::Read and Write over an item store with qualities, item
errors, S_FALSE and blobs, and the flat browse with IEnumString::Next. Items named "Fake.*"
read back what the client asked for (update rate, deadband, the item ids and client handles).

Usage: dcom_server.py PORT_FILE [rpc_server options] [--clsid GUID] [--host NAME]
                      [--deny-activation] [--no-oxid-port] [--no-browse] [--answer-items N]
                      [--blobs] [--read-fail] [--read-values N] [--write-no-errors]
                      [--null-enumerator] [--null-string] [--browse-items N] [--many N]
"""

import os
import socket
import struct
import sys
import time
import traceback
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_server as base  # noqa: E402

from impacket.dcerpc.v5 import dcomrt  # noqa: E402


def com(d1):
    return uuid.UUID('%08x-0000-0000-c000-000000000046' % d1)


IREMOTESCMACTIVATOR = com(0x1A0)
IREMUNKNOWN = com(0x131)
IUNKNOWN = com(0)
IACTIVATIONPROPERTIESIN = com(0x1A2)
IACTIVATIONPROPERTIESOUT = com(0x1A3)
ACTIVATIONPROPERTIESIN = com(0x338)
ACTIVATIONPROPERTIESOUT = com(0x339)
PROPS_OUT_INFO = com(0x339)
SCM_REPLY_INFO = com(0x1B6)
PROPERTY_IDS = [com(0x1B9), com(0x1AB), com(0x1A5), com(0x1A6), com(0x1A4), com(0x1AA)]
SERVER_LIST_CLASS = uuid.UUID('13486d51-4821-11d2-a494-3cb306c10000')
IOPCSERVERLIST2 = uuid.UUID('9dd0b56c-ad9e-43ee-8305-487f3188bf7a')
IOPCSERVER = uuid.UUID('39c13a4d-011e-11d0-9675-0020afd8adb3')
IOPCBROWSE = uuid.UUID('39c13a4f-011e-11d0-9675-0020afd8adb3')

IOBJECTEXPORTER = uuid.UUID('99fcfec4-5260-101b-bbcb-00aa0021347a')
IOPCITEMMGT = uuid.UUID('39c13a54-011e-11d0-9675-0020afd8adb3')
IOPCSYNCIO = uuid.UUID('39c13a52-011e-11d0-9675-0020afd8adb3')
IENUMSTRING = com(0x101)
PROG_ID = 'WireBench.OpcDaSimServer.DA'

OXID = 0x0123456789ABCDEF
REM_UNKNOWN_IPID = uuid.UUID('00007c00-1111-2222-3333-444455556666')
E_NOINTERFACE = 0x80004002
E_FAIL = 0x80004005
CO_E_CLASSSTRING = 0x800401F3
OPC_E_UNKNOWNITEMID = 0xC0040007
OPC_E_BADRIGHTS = 0xC0040006
S_FALSE = 1
REGDB_E_CLASSNOTREG = 0x80040154
E_ACCESSDENIED = 0x80070005
BAD_STUB_DATA = 0x000006F7


HOST_OBJECTS = {}
SERVICE = {'reads': 0, 'seconds': 0.0}
LIFETIME = {'pinged': [], 'simple': 0, 'released': []}
HOST_OFFERS = {}


class BadRequest(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise BadRequest(what)


def serialized(body):
    """The type serialization version 1 header around an encoded type (padded to 8)."""
    body += b'\0' * ((8 - len(body) % 8) % 8)
    return struct.pack('<BBHIII', 1, 0x10, 8, 0xCCCCCCCC, len(body), 0) + body


def dual_string_array(bindings, security):
    units = []
    for tower, address in bindings:
        units.append(tower)
        units.extend(struct.unpack('<%dH' % len(address), address.encode('utf-16le')))
        units.append(0)
    units.append(0)
    offset = len(units)
    for authn in security:
        units.extend([authn, 0xFFFF, 0])
    units.append(0)
    return units, offset


def objref_standard(iid, oid, ipid, bindings=(), security=(10,)):
    units, offset = dual_string_array(bindings, security)
    out = b'MEOW' + struct.pack('<I', 1) + iid.bytes_le
    out += struct.pack('<IIQQ', 0, 5, OXID, oid) + ipid.bytes_le
    out += struct.pack('<HH', len(units), offset) + struct.pack('<%dH' % len(units), *units)
    return out


def ipid_for(obj, iid):
    return uuid.uuid5(uuid.NAMESPACE_OID, '%s/%s' % (obj, iid))


class DcomSession(base.Session):
    def __init__(self, args, sock):
        super().__init__(args, sock)
        # Replies in several fragments must not wait for the client's delayed acknowledgement.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ctx = {}
        # What the host exported, shared by every connection: the service control manager's
        # connection activates, the object exporter's connection is a new one.
        self.objects = HOST_OBJECTS  # IPID -> (object name, interface id)
        self.offers = HOST_OFFERS    # object name -> interfaces it answers for

    def parse_contexts(self, pdu):
        contexts, at = super().parse_contexts(pdu)
        p = 28
        for abstract, _ in contexts:
            self.ctx[struct.unpack('<H', pdu[p:p + 2])[0]] = abstract
            p += 44
        return contexts, at

    def answer(self, call_id, ctx_id, opnum, stub, info):
        vt_at = -1
        for i in range(0, len(stub) - 7, 4):
            if stub[i:i + 8] == base.VT_SIGNATURE:
                vt_at = i
        plain = stub[:vt_at] if vt_at >= 0 else stub
        iface = self.ctx.get(ctx_id)
        try:
            if iface == IREMOTESCMACTIVATOR and opnum == 4:
                self.respond(call_id, ctx_id, self.create_instance(plain))
            elif iface == IREMUNKNOWN and opnum == 3:
                self.respond(call_id, ctx_id, self.query_interface(plain))
            elif iface == IREMUNKNOWN and opnum == 5:
                self.respond(call_id, ctx_id, self.rem_release(plain))
            elif iface == IOBJECTEXPORTER and opnum == 2:
                self.respond(call_id, ctx_id, self.complex_ping(plain))
            elif iface == IOBJECTEXPORTER and opnum == 1:
                expect(struct.unpack('<Q', plain[:8])[0] == 0x5E7, 'SimplePing set id')
                LIFETIME['simple'] += 1
                self.respond(call_id, ctx_id, struct.pack('<I', 0))
            elif (iface, opnum) in OPC_METHODS:
                started = time.perf_counter()
                self.respond(call_id, ctx_id, OPC_METHODS[(iface, opnum)](self, plain))
                if (iface, opnum) == (IOPCSYNCIO, 3):
                    # The fake's own share of a Read cycle, for the benchmark to show beside it.
                    SERVICE['reads'] += 1
                    SERVICE['seconds'] += time.perf_counter() - started
                    us = int(1e6 * SERVICE['seconds'] / SERVICE['reads'])
                    ITEMS['Fake.ServiceUs'] = (19, variant(19, struct.pack('<I', us)))
            else:
                base.log('no method %s opnum %d' % (iface, opnum))
                self.fault(call_id, 0x1C010002)
        except BadRequest as e:
            base.log('bad request:', e)
            self.fault(call_id, BAD_STUB_DATA)
        except Exception:  # a fault of the fake itself: say where, and answer with a fault
            base.log(traceback.format_exc())
            self.fault(call_id, BAD_STUB_DATA)

    # --- activation -------------------------------------------------------------------------

    def check_activation(self, stub):
        try:
            req = dcomrt.RemoteCreateInstance()
            req.fromString(stub)
        except Exception as e:  # impacket raises whatever its parser meets
            raise BadRequest('RemoteCreateInstance does not decode: %r' % e)
        this = req['ORPCthis']
        expect((this['version']['MajorVersion'], this['version']['MinorVersion']) == (5, 7), 'ORPCTHIS version')
        expect(this['flags'] == 0, 'ORPCTHIS flags')
        data = b''.join(req['pActProperties']['abData'])
        expect(req['pActProperties']['ulCntData'] == len(data), 'interface pointer byte count')
        objref = dcomrt.OBJREF_CUSTOM(data)
        expect(objref['signature'] == 0x574F454D and objref['flags'] == 4, 'custom OBJREF header')
        expect(objref['iid'] == IACTIVATIONPROPERTIESIN.bytes_le, 'IActivationPropertiesIn')
        expect(objref['clsid'] == ACTIVATIONPROPERTIESIN.bytes_le, 'ActivationPropertiesIn')
        blob_bytes = objref['pObjectData']
        expect(objref['ObjectReferenceSize'] == len(blob_bytes) + 8, 'object data size')
        blob = dcomrt.ACTIVATION_BLOB(blob_bytes)
        header = blob['CustomHeader']
        expect(blob['dwSize'] == len(blob_bytes) - 8, 'blob size')
        expect(header['totalSize'] == blob['dwSize'], 'custom header total size')
        expect(header['destCtx'] == 2 and header['cIfs'] == 6, 'custom header counts')
        ids = [uuid.UUID(bytes_le=c.getData()) for c in header['pclsid']]
        expect(ids == PROPERTY_IDS, 'property ids %s' % ids)
        sizes = [s['Data'] if not isinstance(s, int) else s for s in header['pSizes']]
        expect(header['headerSize'] + sum(sizes) == header['totalSize'], 'sizes do not add up')
        props = blob_bytes[8 + header['headerSize']:]
        parts = []
        for size in sizes:
            parts.append(props[:size])
            props = props[size:]
        inst = dcomrt.InstantiationInfoData()
        n = inst.fromString(parts[1])
        inst.fromStringReferents(parts[1][n:])
        expect(inst['thisSize'] == len(parts[1]), 'InstantiationInfo this size %d of %d' % (inst['thisSize'], len(parts[1])))
        expect(inst['classCtx'] == 20 and inst['cIID'] == 1, 'InstantiationInfo context and count')
        iids = [uuid.UUID(bytes_le=i.getData()) for i in inst['pIID']]
        expect(iids == [IUNKNOWN], 'requested interfaces %s' % iids)
        sec = dcomrt.SecurityInfoData()
        n = sec.fromString(parts[3])
        sec.fromStringReferents(parts[3][n:])
        name = sec['pServerInfo']['pwszName']
        name = name[:-1] if name.endswith('\0') else name
        expect(name == self.args.host, 'server name %r' % name)
        special = dcomrt.SpecialPropertiesData()
        special.fromString(parts[0])
        expect(special['dwDefaultAuthnLvl'] == 5 and special['dwOrigClsctx'] == 20, 'SpecialSystemProperties')
        return uuid.UUID(bytes_le=bytes(inst['classId']))

    def create_instance(self, stub):
        clsid = self.check_activation(stub)
        orpcthat = struct.pack('<II', 0, 0)
        if self.args.deny_activation:
            return orpcthat + struct.pack('<II', 0, E_ACCESSDENIED)
        if clsid == SERVER_LIST_CLASS:
            name, offers = 'serverlist', {IUNKNOWN, IOPCSERVERLIST2}
        elif clsid == uuid.UUID(self.args.clsid):
            name, offers = 'server', {IUNKNOWN, IOPCSERVER} | (set() if self.args.no_browse else {IOPCBROWSE})
        else:
            return orpcthat + struct.pack('<II', 0, REGDB_E_CLASSNOTREG)
        self.offers[name] = offers
        ipid = ipid_for(name, IUNKNOWN)
        self.objects[ipid] = (name, IUNKNOWN)
        # The reference names the resolver only by its security binding; the port of the
        # object exporter travels in ScmReplyInfo's OXID bindings, as Windows sends it.
        ref = objref_standard(IUNKNOWN, 0x42, ipid)

        props = struct.pack('<IIII', 1, 0x20000, 0x20004, 0x20008)
        props += struct.pack('<I', 1) + IUNKNOWN.bytes_le
        props += struct.pack('<II', 1, 0)
        props += struct.pack('<II', 1, 0x2000C)
        props += struct.pack('<II', len(ref), len(ref)) + ref
        address = '127.0.0.1' if self.args.no_oxid_port else '127.0.0.1[%d]' % self.args.listen_port
        units, offset = dual_string_array([(7, address)], [10])
        scm = struct.pack('<II', 0, 0x20000) + b'\0' * 0  # pdwReserved, remoteReply
        scm += struct.pack('<Q', OXID) + struct.pack('<I', 0x20004) + REM_UNKNOWN_IPID.bytes_le
        scm += struct.pack('<IHH', 5, 5, 7)
        scm += struct.pack('<IHH', len(units), len(units), offset) + struct.pack('<%dH' % len(units), *units)
        properties = [serialized(props), serialized(scm)]

        header = struct.pack('<IIIII', 0, 0, 0, 2, 2) + b'\0' * 16 + struct.pack('<III', 0x20000, 0x20004, 0)
        header += struct.pack('<I', 2) + PROPS_OUT_INFO.bytes_le + SCM_REPLY_INFO.bytes_le
        header += struct.pack('<III', 2, len(properties[0]), len(properties[1]))
        header = bytearray(serialized(header))
        total = len(header) + sum(len(p) for p in properties)
        header[16:20] = struct.pack('<I', total)
        header[20:24] = struct.pack('<I', len(header))
        blob = struct.pack('<II', total, 0) + bytes(header) + b''.join(properties)
        out_ref = b'MEOW' + struct.pack('<I', 4) + IACTIVATIONPROPERTIESOUT.bytes_le + ACTIVATIONPROPERTIESOUT.bytes_le
        out_ref += struct.pack('<II', 0, len(blob) + 8) + blob
        body = orpcthat + struct.pack('<III', 0x20000, len(out_ref), len(out_ref)) + out_ref
        body += b'\0' * ((4 - len(body) % 4) % 4)
        return body + struct.pack('<I', 0)

    # --- lifetime ---------------------------------------------------------------------------

    def complex_ping(self, stub):
        set_id, seq, add, delete, _, padd, pdel = struct.unpack('<QHHHHII', stub[:24])
        expect(set_id == 0 and seq == 1 and delete == 0 and pdel == 0 and (add == 0) == (padd == 0), 'ComplexPing fields')
        if add:
            n = struct.unpack('<I', stub[24:28])[0]
            expect(n == add, 'ComplexPing count')
            LIFETIME['pinged'] = list(struct.unpack('<%dQ' % n, stub[32:32 + 8 * n]))
        return struct.pack('<QHHI', 0x5E7, 2, 0, 0)

    def rem_release(self, stub):
        count = struct.unpack('<H', stub[32:34])[0]
        n = struct.unpack('<I', stub[36:40])[0]
        expect(count == n, 'RemRelease counts')
        for i in range(n):
            at = 40 + 24 * i
            ipid = uuid.UUID(bytes_le=stub[at:at + 16])
            public, private = struct.unpack('<II', stub[at + 16:at + 24])
            expect(ipid in self.objects and public == 5 and private == 0, 'RemRelease of %s' % ipid)
            LIFETIME['released'].append(self.objects[ipid][0] + '/' + str(self.objects[ipid][1]))
        ITEMS['Fake.Released'] = (8, bstr(';'.join(LIFETIME['released'])))
        return struct.pack('<II', 0, 0) + struct.pack('<I', 0)

    # --- IRemUnknown ------------------------------------------------------------------------

    def query_interface(self, stub):
        expect(len(stub) >= 32 + 16 + 4 + 2 + 2 + 4 + 16, 'RemQueryInterface too short')
        expect(struct.unpack('<HH', stub[:4]) == (5, 7), 'ORPCTHIS version')
        ipid = uuid.UUID(bytes_le=stub[32:48])
        refs, count = struct.unpack('<IH', stub[48:54])
        n = struct.unpack('<I', stub[56:60])[0]
        expect(refs == 5 and count == 1 and n == 1, 'RemQueryInterface counts')
        iid = uuid.UUID(bytes_le=stub[60:76])
        out = struct.pack('<II', 0, 0)
        obj = self.objects.get(ipid)
        if obj is None:
            return out + struct.pack('<II', 0, 0x80010108)  # RPC_E_DISCONNECTED
        name = obj[0]
        out += struct.pack('<II', 0x20000, 1)
        out += b'\0' * ((8 - len(out) % 8) % 8)
        if iid in self.offers.get(name, set()):
            new = ipid_for(name, iid)
            self.objects[new] = (name, iid)
            out += struct.pack('<IIIIQQ', 0, 0, 5, 0, OXID, 0x42) + new.bytes_le
        else:
            out += struct.pack('<IIIIQQ', E_NOINTERFACE, 0, 0, 0, 0, 0) + b'\0' * 16
        return out + struct.pack('<I', 0)


# --- the OPC server: an item store ------------------------------------------------------------

def variant(vt, arm=b'', cl=None):
    """A wire VARIANT: header and arm; clSize counts the whole, padded to 8."""
    body = struct.pack('<IIHHHHI', 0, 0, vt, 0, 0, 0, vt)
    if vt in (5, 6, 7, 20, 21):
        body += b'\0' * 4
    body += arm
    size = cl if cl is not None else (len(body) + 7) // 8
    return struct.pack('<I', size) + body[4:]


def bstr(text, nuls=0):
    units = text.encode('utf-16le') + b'\0\0' * nuls
    n = len(units) // 2
    return variant(8, struct.pack('<IIII', 0x20000, n, 2 * n, n) + units)


def initial_items():
    items = {
        'Int16': (2, variant(2, struct.pack('<h', -1234))),
        'Int32': (3, variant(3, struct.pack('<i', 123456))),
        'Float': (4, variant(4, struct.pack('<f', 1.5))),
        'Double': (5, variant(5, struct.pack('<d', 2.25))),
        'Money': (6, variant(6, struct.pack('<q', 123456))),
        'Date': (7, variant(7, struct.pack('<d', 25569.5))),
        'Text': (8, bstr('h\u00e9llo', nuls=2)),
        'Bool': (11, variant(11, struct.pack('<H', 1))),
        'SByte': (16, variant(16, struct.pack('<b', -5))),
        'Byte': (17, variant(17, struct.pack('<B', 200))),
        'UInt16': (18, variant(18, struct.pack('<H', 65000))),
        'UInt32': (19, variant(19, struct.pack('<I', 4000000000))),
        'Int64': (20, variant(20, struct.pack('<q', -(1 << 40)))),
        'UInt64': (21, variant(21, struct.pack('<Q', (1 << 64) - 1))),
        'Any': (12, variant(3, struct.pack('<i', 7))),
        'Uncertain': (3, variant(3, struct.pack('<i', 1))),
        'Array': (0x2005, variant(0x2005, b'\0' * 28, cl=6)),
        'ReadError': (3, variant(0)),
        'ReadOnly': (3, variant(3, struct.pack('<i', 9))),
    }
    for i in range(MANY):
        items['Many.%03d' % i] = (3, variant(3, struct.pack('<i', i)))
    return items


MANY = 300
for _i, _a in enumerate(sys.argv):
    if _a == '--many' and _i + 1 < len(sys.argv):
        MANY = int(sys.argv[_i + 1])
ITEMS = initial_items()
ORDER = list(ITEMS)
HANDLES = {name: i + 1 for i, name in enumerate(ORDER)}
BY_HANDLE = {h: name for name, h in HANDLES.items()}
QUALITY = {'Uncertain': 0x0040}
GROUP = {}


def wide_string_at(stub, at):
    at = (at + 3) & ~3
    _, _, n = struct.unpack('<III', stub[at:at + 12])
    text = stub[at + 12:at + 12 + 2 * n].decode('utf-16le').rstrip('\0')
    return text, at + 12 + 2 * n


def interface_pointer(ref):
    return struct.pack('<III', 0x20000, len(ref), len(ref)) + ref


def pad(out, n):
    return out + b'\0' * ((n - len(out) % n) % n)


def variant_size(stub, at):
    return struct.unpack('<I', stub[at:at + 4])[0] * 8


def clsid_from_progid(self, stub):
    prog_id, _ = wide_string_at(stub, 32)
    if prog_id != PROG_ID:
        return b'\0' * 8 + b'\0' * 16 + struct.pack('<I', CO_E_CLASSSTRING)
    return b'\0' * 8 + uuid.UUID(self.args.clsid).bytes_le + struct.pack('<I', 0)


def add_group(self, stub):
    name, at = wide_string_at(stub, 32)
    active, rate, client, time_bias, deadband_ptr = struct.unpack('<IIIII', stub[at:at + 20])
    at += 20
    deadband = None
    if deadband_ptr:
        deadband = struct.unpack('<f', stub[at:at + 4])[0]
        at += 4
    lcid = struct.unpack('<I', stub[at:at + 4])[0]
    riid = uuid.UUID(bytes_le=stub[at + 4:at + 20])
    expect(name == 'wirebench' and active == 1 and client == 1 and time_bias == 0 and lcid == 0, 'AddGroup fields')
    expect(riid == IOPCITEMMGT, 'AddGroup riid %s' % riid)
    GROUP.update(rate=rate, deadband=deadband)
    SERVICE.update(reads=0, seconds=0.0)  # each group measures its own reads
    # What the group was asked for can be read back as items.
    ITEMS['Fake.UpdateRate'] = (19, variant(19, struct.pack('<I', rate)))
    ITEMS['Fake.Deadband'] = (4, variant(4, struct.pack('<f', deadband if deadband is not None else -1)))
    ITEMS.setdefault('Fake.Pinged', (8, bstr('')))
    ITEMS.setdefault('Fake.ServiceUs', (19, variant(19, struct.pack('<I', 0))))
    ITEMS.setdefault('Fake.Released', (8, bstr('')))
    for extra in ('Fake.UpdateRate', 'Fake.Deadband', 'Fake.Pinged', 'Fake.Released', 'Fake.ServiceUs'):
        if extra not in HANDLES:
            HANDLES[extra] = len(HANDLES) + 1
            BY_HANDLE[HANDLES[extra]] = extra
    self.offers['group'] = {IUNKNOWN, IOPCITEMMGT, IOPCSYNCIO}
    ipid = ipid_for('group', IOPCITEMMGT)
    self.objects[ipid] = ('group', IOPCITEMMGT)
    out = b'\0' * 8 + struct.pack('<II', 1, rate) + interface_pointer(objref_standard(IOPCITEMMGT, 0x43, ipid))
    return pad(out, 4) + struct.pack('<I', 0)


def add_items(self, stub):
    count, max_count = struct.unpack('<II', stub[32:40])
    expect(count == max_count, 'AddItems counts')
    defs = []
    at = 40
    for _ in range(count):
        access, pid, active, client, blob_size, pblob, vt, reserved = struct.unpack('<IIIIIIHH', stub[at:at + 28])
        expect(access == 0 and pid != 0 and active == 1 and blob_size == 0 and pblob == 0 and vt == 0, 'OPCITEMDEF')
        defs.append(client)
        at += 28
    ids = []
    for _ in range(count):
        text, at = wide_string_at(stub, at)
        ids.append(text)
    self.last_item_request = list(zip(ids, defs))
    ITEMS['Fake.Requested'] = (8, bstr(';'.join('%s=%d' % p for p in self.last_item_request)))
    if 'Fake.Requested' not in HANDLES:
        HANDLES['Fake.Requested'] = len(HANDLES) + 1
        BY_HANDLE[HANDLES['Fake.Requested']] = 'Fake.Requested'
    answered = ids[:self.args.answer_items] if self.args.answer_items is not None else ids
    results = b''
    blobs = b''
    errors = []
    for item_id in answered:
        if item_id in ITEMS:
            blob = self.args.blobs
            results += struct.pack('<IHHIII', HANDLES[item_id], ITEMS[item_id][0], 0, 3, 3 if blob else 0, 0x20010 if blob else 0)
            if blob:
                blobs = pad(blobs, 4) + struct.pack('<I', 3) + b'\x01\x02\x03'
            errors.append(0)
        else:
            results += struct.pack('<IHHIII', 0, 0, 0, 0, 0, 0)
            errors.append(OPC_E_UNKNOWNITEMID)
    out = b'\0' * 8 + struct.pack('<II', 0x20000, len(answered)) + results + blobs
    out = pad(out, 4) + struct.pack('<II', 0x20004, len(errors)) + struct.pack('<%dI' % len(errors), *errors)
    return out + struct.pack('<I', S_FALSE if any(errors) else 0)


def sync_read(self, stub):
    ITEMS['Fake.Pinged'] = (8, bstr(';'.join('%x' % o for o in LIFETIME['pinged'])))
    source, count, max_count = struct.unpack('<III', stub[32:44])
    expect(source == 1 and count == max_count, 'Read source and counts')
    handles = struct.unpack('<%dI' % count, stub[44:44 + 4 * count])
    if self.args.read_fail:
        return b'\0' * 8 + struct.pack('<III', 0, 0, E_FAIL)
    shown = handles[:self.args.read_values] if self.args.read_values is not None else handles
    states = b''
    values = []
    errors = []
    for i, h in enumerate(shown):
        name = BY_HANDLE.get(h)
        quality = QUALITY.get(name, 0x00C0)
        states += struct.pack('<IIIHHI', i, 0x11223344, 0x01D00000, quality, 0, 0x20008 + 4 * i)
        values.append(ITEMS[name][1] if name else variant(0))
        errors.append(OPC_E_UNKNOWNITEMID if name in (None, 'ReadError') else 0)
    out = b'\0' * 8 + struct.pack('<II', 0x20000, len(shown)) + states
    for v in values:
        out = pad(out, 8) + v
    out = pad(out, 4) + struct.pack('<II', 0x20004, len(errors)) + struct.pack('<%dI' % len(errors), *errors)
    return out + struct.pack('<I', S_FALSE if any(errors) else 0)


def sync_write(self, stub):
    count, max_count = struct.unpack('<II', stub[32:40])
    expect(count == max_count, 'Write counts')
    handles = struct.unpack('<%dI' % count, stub[40:40 + 4 * count])
    at = 40 + 4 * count
    n = struct.unpack('<I', stub[at:at + 4])[0]
    expect(n == count, 'Write value count')
    pointers = struct.unpack('<%dI' % n, stub[at + 4:at + 4 + 4 * n])
    expect(all(pointers), 'Write value pointers')
    at += 4 + 4 * n
    errors = []
    for h in handles:
        at = (at + 7) & ~7
        size = variant_size(stub, at)
        raw = stub[at:at + size]
        at += size
        name = BY_HANDLE.get(h)
        if name is None:
            errors.append(0xC0040008)  # OPC_E_INVALIDHANDLE
        elif name == 'ReadOnly':
            errors.append(OPC_E_BADRIGHTS)
        else:
            # Stored as it came, padded: a read gives back exactly what was written.
            ITEMS[name] = (ITEMS[name][0], raw.ljust(size, b'\0'))
            errors.append(0)
    if self.args.write_no_errors:
        return b'\0' * 8 + struct.pack('<II', 0, 0)
    out = b'\0' * 8 + struct.pack('<II', 0x20000, len(errors)) + struct.pack('<%dI' % len(errors), *errors)
    return out + struct.pack('<I', S_FALSE if any(errors) else 0)


def browse_item_ids(self, stub):
    kind = struct.unpack('<I', stub[32:36])[0]
    text, at = wide_string_at(stub, 36)
    vt = struct.unpack('<H', stub[at:at + 2])[0]
    at = (at + 2 + 3) & ~3
    rights = struct.unpack('<I', stub[at:at + 4])[0]
    expect(kind == 3 and vt == 0 and rights == 0, 'BrowseOPCItemIDs fields')
    if self.args.null_enumerator:
        return b'\0' * 8 + struct.pack('<II', 0, 0)
    names = [n for n in ORDER if text in n][:self.args.browse_items if self.args.browse_items is not None else None]
    self.enum_items = ['filter=' + text] + names if text else names
    self.offers['enum'] = {IUNKNOWN, IENUMSTRING}
    ipid = ipid_for('enum', IUNKNOWN)
    self.objects[ipid] = ('enum', IUNKNOWN)
    ENUM['items'] = self.enum_items
    ENUM['at'] = 0
    out = b'\0' * 8 + interface_pointer(objref_standard(IUNKNOWN, 0x44, ipid))
    return pad(out, 4) + struct.pack('<I', 0)


ENUM = {}


def enum_next(self, stub):
    celt = struct.unpack('<I', stub[32:36])[0]
    batch = ENUM['items'][ENUM['at']:ENUM['at'] + celt]
    ENUM['at'] += len(batch)
    pointers = []
    body = b''
    for i, text in enumerate(batch):
        if self.args.null_string and i == 1:
            pointers.append(0)
            continue
        pointers.append(0x20004 + 4 * i)
        units = (text + '\0').encode('utf-16le')
        body = pad(body, 4) + struct.pack('<III', len(units) // 2, 0, len(units) // 2) + units
    out = b'\0' * 8 + struct.pack('<III', celt, 0, len(batch)) + struct.pack('<%dI' % len(batch), *pointers) + body
    hr = 0 if len(batch) == celt else S_FALSE
    return pad(out, 4) + struct.pack('<II', len(batch), hr)


OPC_METHODS = {
    (IOPCSERVERLIST2, 5): clsid_from_progid,
    (IOPCSERVER, 3): add_group,
    (IOPCITEMMGT, 3): add_items,
    (IOPCSYNCIO, 3): sync_read,
    (IOPCSYNCIO, 4): sync_write,
    (IOPCBROWSE, 5): browse_item_ids,
    (IENUMSTRING, 3): enum_next,
}


def add_arguments(p):
    p.add_argument('--clsid', default='6e6170f5-0000-4000-8000-000000000001')
    p.add_argument('--host', default='127.0.0.1')
    p.add_argument('--deny-activation', action='store_true')
    p.add_argument('--no-oxid-port', action='store_true')
    p.add_argument('--no-browse', action='store_true')
    p.add_argument('--answer-items', type=int)
    p.add_argument('--blobs', action='store_true')
    p.add_argument('--read-fail', action='store_true')
    p.add_argument('--read-values', type=int)
    p.add_argument('--write-no-errors', action='store_true')
    p.add_argument('--null-enumerator', action='store_true')
    p.add_argument('--null-string', action='store_true')
    p.add_argument('--browse-items', type=int)
    p.add_argument('--many', type=int, default=300)


if __name__ == '__main__':
    base.main(DcomSession, add_arguments)

#!/usr/bin/env python3
"""A fake DCOM host for the OPC DA client's tests, on top of the scripted DCE/RPC server.

One listener serves both roles of a Windows machine: the service control manager
(IRemoteSCMActivator::RemoteCreateInstance) and the object exporter of the objects it
activates (IRemUnknown::RemQueryInterface). The client's activation request is decoded with
impacket's dcomrt structures and checked field by field; a request that does not decode or
carries an unexpected field is answered with the fault 0x000006F7 (bad stub data) and the
reason on stderr.

Usage: dcom_server.py PORT_FILE [rpc_server options] [--clsid GUID] [--host NAME]
                      [--deny-activation] [--no-oxid-port] [--no-browse]
"""

import os
import struct
import sys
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

OXID = 0x0123456789ABCDEF
REM_UNKNOWN_IPID = uuid.UUID('00007c00-1111-2222-3333-444455556666')
E_NOINTERFACE = 0x80004002
REGDB_E_CLASSNOTREG = 0x80040154
E_ACCESSDENIED = 0x80070005
BAD_STUB_DATA = 0x000006F7


HOST_OBJECTS = {}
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


def add_arguments(p):
    p.add_argument('--clsid', default='6e6170f5-0000-4000-8000-000000000001')
    p.add_argument('--host', default='127.0.0.1')
    p.add_argument('--deny-activation', action='store_true')
    p.add_argument('--no-oxid-port', action='store_true')
    p.add_argument('--no-browse', action='store_true')


if __name__ == '__main__':
    base.main(DcomSession, add_arguments)

#!/usr/bin/env python3
"""A scripted DCE/RPC server over TCP for the OPC DA client's tests.

It speaks connection-oriented DCE/RPC with NTLM at PktIntegrity or PktPrivacy. The NTLM side
is impacket's own ntlm module: it makes the CHALLENGE, checks the client's NTLMv2 response and
MIC, derives the session keys, checks every request fragment's signature and signs (and seals)
its replies. What it answers is chosen by the opnum of each request, so one server serves
every case of a test run:

  0  echo: the stub is a u32 count n and n bytes, the reply those n bytes
  1  a reply of N bytes (N: the first u32 of the stub), in fragments as the client allows
  2  a fault with the status given by the first u32 of the stub
  3  no answer at all
  4  a reply whose signature is forged
  5  a reply without verifier
  6  a reply carrying another call id
  7  the connection is closed
  8  a reply whose frag_length field says 12
  9  what the server saw of this request: fragments, trailer present, auth pad length of the
     last fragment, the client's sequence number after it, the highest alloc_hint (5 u32)
 10  a fault that carries a verifier, then (on the next call) everything as usual

Usage: rpc_server.py PORT_FILE [--user U] [--password P] [--domain D] [--max-recv N]
                     [--reject UUID] [--no-challenge] [--bind-nak] [--sign-range X]
The port it listens on (loopback, chosen by the system) is written to PORT_FILE.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import uuid

from Cryptodome.Cipher import ARC4
from impacket import ntlm

NDR = uuid.UUID('8a885d04-1ceb-11c9-9fe8-08002b104860')
VT_SIGNATURE = bytes.fromhex('8ae3137102f43671')


def log(*args):
    print('[rpc_server]', *args, file=sys.stderr, flush=True)


def recv_exact(sock, n):
    out = b''
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def header(ptype, flags, frag_length, auth_length, call_id):
    return struct.pack('<BBBBIHHI', 5, 0, ptype, flags, 0x10, frag_length, auth_length, call_id)


def patch_lengths(pdu, auth_length):
    return pdu[:8] + struct.pack('<HH', len(pdu), auth_length) + pdu[12:]


def pieces(order, h, s, t):
    return {'B': h + s, 'C': s, 'E': h + t + s, 'F': t + h + s, 'G': s + h + t}.get(order, h + s + t)


class Session:
    def __init__(self, args, sock):
        self.args = args
        self.sock = sock
        self.client_max_recv = 5840
        self.level = 0
        self.negotiate = b''
        self.challenge = b''
        self.server_challenge = os.urandom(8)
        self.authenticated = False
        self.flags = 0
        self.seq_in = 0
        self.seq_out = 0
        self.fragments = []
        self.bind_call_id = None

    # --- NTLM -------------------------------------------------------------------------------

    def make_challenge(self, negotiate):
        self.negotiate = negotiate
        neg_flags = struct.unpack('<I', negotiate[12:16])[0]
        flags = (neg_flags & (ntlm.NTLMSSP_NEGOTIATE_56 | ntlm.NTLMSSP_NEGOTIATE_KEY_EXCH |
                              ntlm.NTLMSSP_NEGOTIATE_128 | ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
                              ntlm.NTLMSSP_NEGOTIATE_ALWAYS_SIGN | ntlm.NTLMSSP_NEGOTIATE_NTLM |
                              ntlm.NTLMSSP_NEGOTIATE_SEAL | ntlm.NTLMSSP_NEGOTIATE_SIGN |
                              ntlm.NTLMSSP_NEGOTIATE_UNICODE))
        flags |= ntlm.NTLMSSP_NEGOTIATE_TARGET_INFO | ntlm.NTLMSSP_TARGET_TYPE_DOMAIN | ntlm.NTLMSSP_NEGOTIATE_VERSION
        av = ntlm.AV_PAIRS()
        av[ntlm.NTLMSSP_AV_HOSTNAME] = 'SCRIPTED'.encode('utf-16le')
        av[ntlm.NTLMSSP_AV_DOMAINNAME] = self.args.domain.upper().encode('utf-16le')
        av[ntlm.NTLMSSP_AV_DNS_HOSTNAME] = 'scripted.test'.encode('utf-16le')
        av[ntlm.NTLMSSP_AV_TIME] = struct.pack('<Q', 133000000000000000)
        av[ntlm.NTLMSSP_AV_FLAGS] = struct.pack('<I', 1)
        av_bytes = av.getData()
        msg = ntlm.NTLMAuthChallenge()
        domain = self.args.domain.upper().encode('utf-16le')
        msg['flags'] = flags
        msg['domain_len'] = len(domain)
        msg['domain_max_len'] = len(domain)
        msg['domain_offset'] = 40 + 16
        msg['challenge'] = self.server_challenge
        msg['domain_name'] = domain
        msg['TargetInfoFields_len'] = len(av_bytes)
        msg['TargetInfoFields_max_len'] = len(av_bytes)
        msg['TargetInfoFields'] = av_bytes
        msg['TargetInfoFields_offset'] = 40 + 16 + len(domain)
        msg['Version'] = b'\xff' * 8
        msg['VersionLen'] = 8
        self.challenge = msg.getData()
        return self.challenge

    def check_authenticate(self, auth):
        def field(at):
            length, _, offset = struct.unpack('<HHI', auth[at:at + 8])
            return auth[offset:offset + length]
        nt = field(20)
        domain = field(28).decode('utf-16le')
        user = field(36).decode('utf-16le')
        enc_key = field(52)
        flags = struct.unpack('<I', auth[60:64])[0]
        mic = auth[72:88]
        key = ntlm.NTOWFv2(user, self.args.password, domain)
        if user.lower() != self.args.user.lower() or domain.lower() != self.args.domain.lower():
            return 'unknown user %s\\%s' % (domain, user)
        proof = ntlm.hmac_md5(key, self.server_challenge + nt[16:])
        if proof != nt[:16]:
            return 'NTProofStr does not match'
        base = ntlm.hmac_md5(key, proof)
        if flags & ntlm.NTLMSSP_NEGOTIATE_KEY_EXCH:
            exported = ARC4.new(base).decrypt(enc_key)
        else:
            exported = base
        zeroed = auth[:72] + b'\0' * 16 + auth[88:]
        if ntlm.hmac_md5(exported, self.negotiate + self.challenge + zeroed) != mic:
            return 'MIC does not match'
        self.flags = flags
        self.client_sign = ntlm.SIGNKEY(flags, exported, 'Client')
        self.server_sign = ntlm.SIGNKEY(flags, exported, 'Server')
        self.client_seal = ARC4.new(ntlm.SEALKEY(flags, exported, 'Client'))
        self.server_seal = ARC4.new(ntlm.SEALKEY(flags, exported, 'Server'))
        self.authenticated = True
        return None

    # --- PDUs -------------------------------------------------------------------------------

    def send(self, pdu):
        self.sock.sendall(pdu)

    def bind_ack(self, ptype, call_id, contexts, auth):
        body = struct.pack('<HHI', self.args.max_recv, self.args.max_recv, 0x4711)
        sec = b'135\0'
        body += struct.pack('<H', len(sec)) + sec
        while (16 + len(body)) % 4:
            body += b'\0'
        body += struct.pack('<BBH', len(contexts), 0, 0)
        for abstract, transfer in contexts:
            ok = transfer == NDR and str(abstract).lower() not in self.args.reject
            body += struct.pack('<HH', 0 if ok else 2, 0 if ok else 2)
            body += NDR.bytes_le + struct.pack('<I', 2) if ok else b'\0' * 20
        auth_length = 0
        if auth is not None:
            while (16 + len(body)) % 4:
                body += b'\0'
            body += struct.pack('<BBBBI', 10, self.level, 0, 0, 0) + auth
            auth_length = len(auth)
        pdu = header(ptype, 3, 0, 0, call_id) + body
        self.send(patch_lengths(pdu, auth_length))

    def parse_contexts(self, pdu):
        self.client_max_recv = struct.unpack('<H', pdu[18:20])[0]
        n = pdu[24]
        out = []
        at = 28
        for _ in range(n):
            abstract = uuid.UUID(bytes_le=pdu[at + 4:at + 20])
            transfer = uuid.UUID(bytes_le=pdu[at + 24:at + 40])
            out.append((abstract, transfer))
            at += 44
        return out, at

    def fault(self, call_id, status, signed=False):
        body = struct.pack('<IHBBII', 0, 0, 0, 0, status, 0)
        pdu = header(3, 3, 0, 0, call_id) + body
        if not signed:
            self.send(patch_lengths(pdu, 0))
            return
        pdu += struct.pack('<BBBBI', 10, self.level, 0, 0, 0)
        pdu = patch_lengths(pdu + b'\0' * 16, 16)
        self.send(self.sign_pdu(pdu, 24, len(pdu) - 24))

    def sign_pdu(self, pdu, stub_start, stub_end):
        h, s, t = pdu[:stub_start], pdu[stub_start:stub_end], pdu[stub_end:stub_end + 8]
        plain = pieces(self.args.sign_range, h, s, t)
        if self.level == 6:
            sealed, sig = ntlm.SEAL(self.flags, self.server_sign, self.server_seal.encrypt, plain, s,
                                    self.seq_out, self.server_seal.encrypt)
            sig = sig.getData()
            pdu = pdu[:stub_start] + sealed + pdu[stub_end:]
        else:
            sig = ntlm.SIGN(self.flags, self.server_sign, plain, self.seq_out, self.server_seal.encrypt).getData()
        self.seq_out += 1
        return pdu[:-16] + sig

    def respond(self, call_id, ctx_id, stub, forge=False, unsigned=False, other_call=False):
        chunk = max(16, (min(self.client_max_recv, self.args.max_recv) - 24 - 24) // 16 * 16)
        at = 0
        while True:
            part = stub[at:at + chunk]
            first = at == 0
            last = at + len(part) >= len(stub)
            flags = (1 if first else 0) | (2 if last else 0)
            pad = (16 - len(part) % 16) % 16 if last else 0
            cid = call_id + 1 if other_call else call_id
            body = struct.pack('<IHBB', len(stub) - at, ctx_id, 0, 0) + part
            if unsigned:
                self.send(patch_lengths(header(2, flags, 0, 0, cid) + body, 0))
            else:
                body += b'\0' * pad + struct.pack('<BBBBI', 10, self.level, pad, 0, 0)
                pdu = patch_lengths(header(2, flags, 0, 0, cid) + body + b'\0' * 16, 16)
                pdu = self.sign_pdu(pdu, 24, len(pdu) - 24)
                if forge:
                    pdu = pdu[:-8] + bytes(b ^ 0x5A for b in pdu[-8:])
                self.send(pdu)
            at += len(part)
            if last:
                return

    # --- requests ---------------------------------------------------------------------------

    def take_request(self, pdu):
        """Checks one request fragment; the joined stub when it was the last, else None."""
        flags = pdu[3]
        auth_length = struct.unpack('<H', pdu[10:12])[0]
        call_id = struct.unpack('<I', pdu[12:16])[0]
        alloc_hint, ctx_id, opnum = struct.unpack('<IHH', pdu[16:24])
        h = 40 if flags & 0x80 else 24
        if auth_length != 16:
            raise ValueError('request without a 16-byte verifier')
        d = len(pdu) - 16
        level, pad = pdu[d - 7], pdu[d - 6]
        stub = pdu[h:d - 8]
        if level == 6:
            stub = self.client_seal.decrypt(stub)
            pdu = pdu[:h] + stub + pdu[d - 8:]
        plain = pieces(self.args.sign_range, pdu[:h], stub, pdu[d - 8:d])
        expected = ntlm.SIGN(self.flags, self.client_sign, plain, self.seq_in, self.client_seal.encrypt).getData()
        self.seq_in += 1
        if expected != pdu[d:]:
            raise ValueError('request signature does not match in fragment %d' % (len(self.fragments) + 1))
        self.fragments.append((stub, pad, alloc_hint))
        if not flags & 2:
            return None
        joined = b''.join(s for s, _, _ in self.fragments)
        joined = joined[:len(joined) - pad]
        info = (len(self.fragments), pad, max(a for _, _, a in self.fragments))
        self.fragments = []
        return call_id, ctx_id, opnum, joined, info

    def serve(self):
        while True:
            head = recv_exact(self.sock, 16)
            frag_length = struct.unpack('<H', head[8:10])[0]
            pdu = head + recv_exact(self.sock, frag_length - 16)
            ptype = pdu[2]
            call_id = struct.unpack('<I', pdu[12:16])[0]
            auth_length = struct.unpack('<H', pdu[10:12])[0]
            if ptype == 11:
                contexts, at = self.parse_contexts(pdu)
                if self.args.bind_nak:
                    self.send(patch_lengths(header(13, 3, 0, 0, call_id) + struct.pack('<HH', 0, 0), 0))
                    continue
                self.bind_call_id = call_id
                self.level = pdu[at + 1] if auth_length else 0
                negotiate = pdu[len(pdu) - auth_length:] if auth_length else b''
                auth = None if self.args.no_challenge or not negotiate else self.make_challenge(negotiate)
                self.bind_ack(12, call_id, contexts, auth)
            elif ptype == 16:
                problem = self.check_authenticate(pdu[len(pdu) - auth_length:])
                if not problem and call_id != self.bind_call_id:
                    # The auth3 continues the bind's exchange and must carry its call id.
                    self.authenticated = False
                    problem = 'auth3 call id %d is not the bind\'s %d' % (call_id, self.bind_call_id)
                log('auth3:', problem or 'authenticated')
            elif ptype == 14:
                contexts, _ = self.parse_contexts(pdu)
                self.bind_ack(15, call_id, contexts, None)
            elif ptype == 0:
                if not self.authenticated:
                    self.fault(call_id, 5)
                    continue
                try:
                    taken = self.take_request(pdu)
                except ValueError as e:
                    log(str(e))
                    self.fault(call_id, 5)
                    self.fragments = []
                    continue
                if taken is None:
                    continue
                self.answer(*taken)
            else:
                log('unexpected PDU type', ptype)
                return

    def answer(self, call_id, ctx_id, opnum, stub, info):
        vt_at = -1
        for i in range(0, len(stub) - 7, 4):
            if stub[i:i + 8] == VT_SIGNATURE:
                vt_at = i
        plain = stub[:vt_at] if vt_at >= 0 else stub
        if opnum == 0:
            n = struct.unpack('<I', plain[:4])[0]
            self.respond(call_id, ctx_id, plain[4:4 + n])
        elif opnum == 1:
            n = struct.unpack('<I', plain[:4])[0]
            self.respond(call_id, ctx_id, bytes(i % 251 for i in range(n)))
        elif opnum == 2:
            self.fault(call_id, struct.unpack('<I', plain[:4])[0])
        elif opnum == 3:
            pass
        elif opnum == 4:
            self.respond(call_id, ctx_id, plain, forge=True)
        elif opnum == 5:
            self.respond(call_id, ctx_id, plain, unsigned=True)
        elif opnum == 6:
            self.respond(call_id, ctx_id, plain, other_call=True)
        elif opnum == 7:
            self.sock.shutdown(socket.SHUT_RDWR)
            raise EOFError
        elif opnum == 8:
            self.send(header(2, 3, 12, 0, call_id))
        elif opnum == 9:
            fragments, pad, alloc = info
            self.respond(call_id, ctx_id, struct.pack('<IIIII', fragments, 1 if vt_at >= 0 else 0, pad, self.seq_in, alloc))
        elif opnum == 10:
            self.fault(call_id, 0x1C010003, signed=True)
        else:
            self.fault(call_id, 0x1C010002)


def main(session_class=None, add_arguments=None):
    p = argparse.ArgumentParser()
    p.add_argument('port_file')
    p.add_argument('--user', default='opc')
    p.add_argument('--password', default='Secret-1')
    p.add_argument('--domain', default='WORKGROUP')
    p.add_argument('--max-recv', type=int, default=5840)
    p.add_argument('--reject', action='append', default=[])
    p.add_argument('--no-challenge', action='store_true')
    p.add_argument('--bind-nak', action='store_true')
    p.add_argument('--sign-range', default='')
    if add_arguments:
        add_arguments(p)
    args = p.parse_args()
    args.reject = [r.strip('{}').lower() for r in args.reject]

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    tmp = args.port_file + '.tmp'
    with open(tmp, 'w') as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(tmp, args.port_file)
    args.listen_port = listener.getsockname()[1]

    def run(sock):
        try:
            (session_class or Session)(args, sock).serve()
        except (EOFError, ConnectionError):
            pass
        finally:
            sock.close()

    while True:
        sock, _ = listener.accept()
        threading.Thread(target=run, args=(sock,), daemon=True).start()


if __name__ == '__main__':
    main()

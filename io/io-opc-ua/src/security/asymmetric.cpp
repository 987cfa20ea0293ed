/*
 * Builds the RSA-protected message that opens or renews a secure channel, and opens the server's
 * answer to it. On the way out the plaintext is padded to whole OAEP blocks, signed with the
 * client key and then encrypted with the server key. On the way in the order is reversed: decrypt,
 * check the signature, then compare the header fields. The receiver's key sets the block size and
 * the sender's key the signature length, so the two sizes must not be mixed up. Nothing is kept
 * between calls; keys, policy and thumbprints come from the SecuredChannelContext.
 */
#include "wirebench/io/opcua/security.hpp"

#include "ossl.hpp"

#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace wb::io::opcua {

namespace detail {

// OAEP spends two digests and two bytes of each RSA block, so a 256-byte key carries 256 - 42 =
// 214 bytes with SHA-1 and 256 - 66 = 190 with SHA-256. Zero means the key has no room for data,
// and a caller must test for it before dividing by the result.
std::size_t oaep_plain_block(std::size_t key_size, bool sha256) {
    const std::size_t overhead = 2 * (sha256 ? 32 : 20) + 2;
    return key_size > overhead ? key_size - overhead : 0;
}

// EVP_DigestSign runs twice: with a null buffer it reports the largest signature size, then it
// fills a buffer of that size. Without pss the padding stays at OpenSSL's default for RSA keys,
// PKCS#1 v1.5.
std::expected<Bytes, std::string> rsa_sign(EVP_PKEY* key, bool pss, std::span<const std::uint8_t> data) {
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1)
        return std::unexpected(ossl_reason("sign init failed"));
    // pctx belongs to md and is not freed here. The 32-byte salt is as long as the SHA-256 digest;
    // rsa_verify sets the same values and must be changed together with these.
    if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1))
        return std::unexpected(ossl_reason("PSS set-up failed"));
    std::size_t len = 0;
    if (EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size()) != 1)
        return std::unexpected(ossl_reason("sign failed"));
    Bytes sig(len);
    if (EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()) != 1)
        return std::unexpected(ossl_reason("sign failed"));
    sig.resize(len);
    return sig;
}

// A failed set-up and a wrong signature both come back as false.
bool rsa_verify(EVP_PKEY* key, bool pss, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig) {
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) == 1;
    if (ok && pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1;
    ok = ok && EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
    // A mismatch leaves entries on OpenSSL's per-thread error queue; clearing them keeps them from
    // being taken for the cause of a later failure.
    ERR_clear_error();
    return ok;
}

namespace {

// One digest serves both OAEP and its mask generation, and the peer must use the same pair. An
// empty pointer means failure, with the error queue left for the caller to report.
PkeyCtxPtr oaep_ctx(EVP_PKEY* key, bool encrypt, OaepHash hash) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return ctx;
    const EVP_MD* md = hash == OaepHash::Sha256 ? EVP_sha256() : EVP_sha1();
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)
        ctx.reset();
    return ctx;
}

}  // namespace

// Reverses rsa_oaep_encrypt_blocks one key-sized block at a time and joins the results in order. A
// short last piece is passed to OpenSSL as it is, so the caller checks for whole blocks first.
// Empty input gives empty output.
std::expected<Bytes, std::string> rsa_oaep_decrypt_blocks(EVP_PKEY* key, OaepHash hash,
                                                          std::span<const std::uint8_t> data) {
    const auto block = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    PkeyCtxPtr ctx = oaep_ctx(key, false, hash);
    if (!ctx) return std::unexpected(ossl_reason("OAEP set-up failed"));
    Bytes out;
    out.reserve(data.size());
    for (std::size_t at = 0; at < data.size(); at += block) {
        const auto in = data.subspan(at, std::min(block, data.size() - at));
        // len goes in as the buffer's capacity and comes out as the plaintext length, which is
        // smaller because of the OAEP overhead; only that many bytes are appended.
        std::size_t len = block;
        Bytes plain(block);
        if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, in.data(), in.size()) != 1)
            return std::unexpected(ossl_reason("decryption failed"));
        out.insert(out.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(len));
    }
    return out;
}

}  // namespace detail

UaResult<Bytes> rsa_oaep_encrypt_blocks(std::span<const std::uint8_t> public_key_spki, OaepHash hash,
                                        std::span<const std::uint8_t> data) {
    auto fail = [](std::string_view why) {
        return ua_fail(OpcUaError::message(fmt::format("RSA encrypt: {}", detail::ossl_reason(why))));
    };
    detail::PkeyPtr key = detail::load_public_key(public_key_spki);
    if (!key) return fail("unreadable public key");
    const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    const std::size_t l = detail::oaep_plain_block(k, hash == OaepHash::Sha256);
    if (l == 0) return fail("key too small for OAEP");
    detail::PkeyCtxPtr ctx = detail::oaep_ctx(key.get(), true, hash);
    if (!ctx) return fail("OAEP set-up failed");
    Bytes out;
    // The block count is rounded up: 500 bytes with l = 214 and k = 256 need (500 + 213) / 214 = 3
    // blocks, so 768 bytes.
    out.reserve((data.size() + l - 1) / l * k);
    for (std::size_t at = 0; at < data.size(); at += l) {
        const auto in = data.subspan(at, std::min(l, data.size() - at));
        std::size_t len = k;
        const std::size_t before = out.size();
        out.resize(before + k);
        if (EVP_PKEY_encrypt(ctx.get(), out.data() + before, &len, in.data(), in.size()) != 1)
            return fail("encryption failed");
        out.resize(before + len);
    }
    return out;
}

// Computes the final message size before anything is signed or encrypted, because the signature
// covers the header that states it. w counts the sequence header and the service bytes. A
// plain_block of 0 returns early, before the divisions by it.
OpenChunkLayout opcua_open_chunk_layout(std::size_t w, std::size_t security_header_length,
                                        std::size_t client_key_size, std::size_t server_key_size, bool oaep_sha256) {
    OpenChunkLayout out;
    out.plain_block = detail::oaep_plain_block(server_key_size, oaep_sha256);
    if (out.plain_block == 0) return out;
    // The receiver's key decides this: above 256 bytes a block can need more than 255 bytes of
    // padding, which one size byte cannot express.
    out.extra_padding = server_key_size > 256;
    const std::size_t extra = out.extra_padding ? 1 : 0;
    const std::size_t l = out.plain_block;
    // The outer modulo turns a full block of padding into none. With w = 140, a 256-byte client
    // key, l = 214 and no extra byte, 397 % 214 = 183, so padding is 31 and 428 bytes fill exactly
    // 2 blocks.
    out.padding = (l - ((w + extra + client_key_size + 1) % l)) % l;
    out.blocks = (w + 1 + out.padding + extra + client_key_size) / l;
    // The 12 clear bytes are message type, chunk type, size and channel id; the blocks count at
    // their encrypted size.
    out.message_size = 12 + security_header_length + server_key_size * out.blocks;
    return out;
}

UaResult<Bytes> opcua_encrypt_open_request(const SecuredChannelContext& ctx, std::uint32_t channel_id,
                                           std::uint32_t sequence_number, std::uint32_t request_id,
                                           std::span<const std::uint8_t> service) {
    ByteWriter security_header;
    write_string(security_header, security_policy_uri(ctx.policy()));
    write_byte_string(security_header, ctx.identity().certificate);
    write_byte_string(security_header, ctx.receiver_thumbprint());

    // The 8 bytes are the sequence number and request id, which are encrypted along with the
    // service.
    const std::size_t w = 8 + service.size();
    const auto layout = opcua_open_chunk_layout(w, security_header.size(), ctx.client_key_size(),
                                                ctx.server_key_size(), ctx.oaep_sha256());
    ByteWriter out(layout.message_size);
    out.text("OPN").u8('F').u32le(static_cast<std::uint32_t>(layout.message_size)).u32le(channel_id);
    out.bytes(security_header.data());
    const std::size_t encrypted_from = out.size();
    out.u32le(sequence_number).u32le(request_id).bytes(service);
    // The loop writes padding + 1 bytes: the size byte and then the padding, each holding the low
    // byte of the size. A padding of 300 gives 301 bytes of 44 and an extra byte of 1, since 256 +
    // 44 = 300.
    for (std::size_t i = 0; i <= layout.padding; ++i) out.u8(static_cast<std::uint8_t>(layout.padding % 256));
    if (layout.extra_padding) out.u8(static_cast<std::uint8_t>(layout.padding / 256));

    detail::PkeyPtr key = detail::load_private_key(ctx.identity().private_key);
    if (!key) return ua_fail(OpcUaError::message(fmt::format("sign: {}", detail::ossl_reason("unreadable client key"))));
    // The signature covers the clear header and the padded plaintext, so it must be made before
    // encryption and after the last padding byte.
    auto sig = detail::rsa_sign(key.get(), ctx.pss(), out.data());
    if (!sig) return ua_fail(OpcUaError::message(fmt::format("sign: {}", sig.error())));
    Bytes chunk = out.take();
    Bytes plain(chunk.begin() + static_cast<std::ptrdiff_t>(encrypted_from), chunk.end());
    plain.insert(plain.end(), sig->begin(), sig->end());
    auto cipher = rsa_oaep_encrypt_blocks(ctx.server_public_key(), ctx.oaep_sha256() ? OaepHash::Sha256 : OaepHash::Sha1,
                                          plain);
    if (!cipher) return std::unexpected(cipher.error());
    // The clear header stays; the plaintext behind it gives way to the ciphertext of plaintext
    // plus signature.
    chunk.resize(encrypted_from);
    chunk.insert(chunk.end(), cipher->begin(), cipher->end());
    return chunk;
}

// body starts after the 8-byte message header, so the first field read is the channel id. That id
// is returned without being compared here.
UaResult<DecryptedOpen> opcua_decrypt_open_response(const SecuredChannelContext& ctx, char chunk_type,
                                                    std::span<const std::uint8_t> body) {
    UaReader r(body);
    auto channel_id = r.read_u32();
    if (!channel_id) return std::unexpected(channel_id.error());
    auto uri = r.read_string();
    if (!uri) return std::unexpected(uri.error());
    auto sender = r.read_byte_string();
    if (!sender) return std::unexpected(sender.error());
    auto thumbprint = r.read_byte_string();
    if (!thumbprint) return std::unexpected(thumbprint.error());
    const std::size_t header_end = r.pos();
    const auto cipher = r.rest();

    // The server encrypts to our key and signs with its own, so s is the ciphertext block size and
    // k the signature length.
    const std::size_t s = ctx.client_key_size();
    const std::size_t k = ctx.server_key_size();
    if (s == 0 || cipher.size() % s != 0)
        return ua_fail(OpcUaError::message(fmt::format("ciphertext {} not a multiple of key size {}", cipher.size(), s)));
    detail::PkeyPtr key = detail::load_private_key(ctx.identity().private_key);
    if (!key) return ua_fail(OpcUaError::message(fmt::format("RSA decrypt: {}", detail::ossl_reason("unreadable client key"))));
    auto plain = detail::rsa_oaep_decrypt_blocks(key.get(), ctx.oaep_sha256() ? OaepHash::Sha256 : OaepHash::Sha1, cipher);
    if (!plain) return ua_fail(OpcUaError::message(fmt::format("RSA decrypt: {}", plain.error())));
    // Guarantees a whole signature and the two sequence header fields, so the subtraction below
    // cannot wrap. An empty ciphertext passes the multiple-of-s test and is stopped here.
    if (plain->size() < k + 8) return ua_fail(OpcUaError::protocol("OPN response too short"));

    const auto signed_plain = std::span<const std::uint8_t>(*plain).first(plain->size() - k);
    // The server signed the message with its 8-byte header, which is not part of body, so those
    // bytes are rebuilt from chunk_type and the body size.
    ByteWriter signed_bytes(8 + header_end + signed_plain.size());
    signed_bytes.text("OPN").u8(static_cast<std::uint8_t>(chunk_type)).u32le(static_cast<std::uint32_t>(body.size() + 8));
    signed_bytes.bytes(body.first(header_end)).bytes(signed_plain);
    detail::PkeyPtr server_key = detail::load_public_key(ctx.server_public_key());
    if (!server_key || !detail::rsa_verify(server_key.get(), ctx.pss(), signed_bytes.data(), std::span(*plain).last(k)))
        return ua_fail(OpcUaError::protocol("OPN response signature invalid"));

    // Only now, with the signature known to be the server's, do the header fields mean anything.
    if (!*uri || **uri != security_policy_uri(ctx.policy()))
        return ua_fail(OpcUaError::protocol(fmt::format("OPN response names policy {}", uri->value_or(""))));
    if (!*sender || **sender != ctx.server_certificate())
        return ua_fail(OpcUaError::protocol("OPN response sender certificate is not the server certificate"));
    if (!*thumbprint || **thumbprint != ctx.client_thumbprint())
        return ua_fail(OpcUaError::protocol("OPN response is not for our certificate"));

    auto service = strip_padding(signed_plain);
    if (!service) return std::unexpected(service.error());
    UaReader seq(signed_plain);
    DecryptedOpen out;
    out.channel_id = *channel_id;
    out.sequence_number = seq.read_u32().value_or(0);
    out.request_id = seq.read_u32().value_or(0);
    out.service = std::move(*service);
    return out;
}

}  // namespace wb::io::opcua

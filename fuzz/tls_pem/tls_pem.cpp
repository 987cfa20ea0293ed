// The PEM reader and the trust store file reader over arbitrary text.
//
// - parse_pem reads sections or refuses with a reason; no section is empty-labelled.
// - A trust store read from any text writes a file that reads back to the same pins, and
//   writing that again gives the same text.
// - A fingerprint read leniently writes as text that reads back to it.
//
// Input: the text, read by both readers.
#include "fuzz.hpp"

#include "pem.hpp"
#include "wirebench/tls/verifier.hpp"

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    using namespace wb;
    using namespace wb::tls;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto sections = wb::tls::detail::parse_pem(text);
    if (sections) {
        for (const auto& s : *sections) {
            fuzz::check(!s.label.empty(), "a PEM section without a label");
            (void)Fingerprint::of_der(s.der);
        }
    } else {
        fuzz::check(!sections.error().empty(), "a PEM refusal without a reason");
    }

    TrustStore store = TrustStore::parse(text);
    const std::string written = store.to_text();
    TrustStore again = TrustStore::parse(written);
    fuzz::check(again.entries() == store.entries(), "a trust store reads back different pins");
    fuzz::check(again.to_text() == written, "a trust store read back writes different text");

    if (auto fp = Fingerprint::parse(text)) {
        auto back = Fingerprint::parse(fp->to_hex());
        fuzz::check(back && *back == *fp, "a fingerprint reads back different");
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }

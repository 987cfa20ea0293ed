/*
 * Joins a link and a poller into one session. Reads and writes pass through the adapter from
 * span_device(), and each becomes one S7 job on link_.
 */
#pragma once
// SiemensIsoSession and SiemensH1Session: the span session over one of the two links. They differ
// only in the link their jobs run over.

#include "s7_link.hpp"
#include "s7_poller.hpp"

#include "wirebench/core/varcontroller/span_session.hpp"

namespace wb::io::siemens {

template <class Link>
class SiemensSession final : public poller::SpanSession<SiemensSession<Link>, S7Driver> {
public:
    // Build the poller with this link's pdu_size(); spans sized for a larger PDU are refused by
    // the jobs.
    SiemensSession(Link link, S7Poller poller)
        : poller::SpanSession<SiemensSession<Link>, S7Driver>(std::move(poller)), link_(std::move(link)) {}

    bool is_connected() const override { return link_.is_connected(); }
    const Link& link() const { return link_; }

private:
    // Lets the base class reach the private span_device().
    friend poller::SpanSession<SiemensSession<Link>, S7Driver>;

    // Holds a reference to the session's link, so it must not outlive the session.
    struct SpanLink {
        Link& link;
        Task<S7Result<std::vector<std::uint8_t>>> read_span(const S7Key& key, std::uint64_t start, std::uint64_t length) {
            return s7_read_span_job(link, key.area, key.db, start, length);
        }
        Task<S7Result<void>> write_span(const S7Key& key, std::uint64_t start, std::span<const std::uint8_t> bytes) {
            return s7_write_span_job(link, key.area, key.db, start, bytes);
        }
    };
    SpanLink span_device() { return SpanLink{link_}; }

    Link link_;
};

using SiemensIsoSession = SiemensSession<S7IsoLink>;
using SiemensH1Session = SiemensSession<S7H1Link>;

}  // namespace wb::io::siemens

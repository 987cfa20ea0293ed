// The libpcap driver. The library is bound at run time with dlopen, so the program starts and
// runs on machines without it; the header only supplies the types and prototypes.
#include "drivers.hpp"

#include "wirebench/core/ascii.hpp"

#include <fmt/format.h>
#include <pcap/pcap.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace wb::comm::driver {

namespace {

// Captures and sends frames through libpcap, reached by a table of function pointers that dlopen
// and dlsym fill once per process. open_pcap resolves the adapter name against libpcap's own list,
// creates a handle, sets its options, activates it, makes it non-blocking and installs the filter,
// then gives it to PcapDriver, which closes it at the end. Reads poll the handle and wait on its
// descriptor between two tries. If the library or one of the listed symbols is absent, the table
// pointer is null and the entry points report that.
struct PcapApi {
    decltype(&::pcap_findalldevs) findalldevs = nullptr;
    decltype(&::pcap_freealldevs) freealldevs = nullptr;
    decltype(&::pcap_create) create = nullptr;
    decltype(&::pcap_set_promisc) set_promisc = nullptr;
    decltype(&::pcap_set_snaplen) set_snaplen = nullptr;
    decltype(&::pcap_set_timeout) set_timeout = nullptr;
    decltype(&::pcap_activate) activate = nullptr;
    decltype(&::pcap_geterr) geterr = nullptr;
    decltype(&::pcap_statustostr) statustostr = nullptr;
    decltype(&::pcap_compile) compile = nullptr;
    decltype(&::pcap_setfilter) setfilter = nullptr;
    decltype(&::pcap_freecode) freecode = nullptr;
    decltype(&::pcap_setnonblock) setnonblock = nullptr;
    decltype(&::pcap_get_selectable_fd) get_selectable_fd = nullptr;
    decltype(&::pcap_datalink) datalink = nullptr;
    decltype(&::pcap_next_ex) next_ex = nullptr;
    decltype(&::pcap_sendpacket) sendpacket = nullptr;
    decltype(&::pcap_close) close = nullptr;
};

// The library once loaded stays loaded for the life of the process.
const PcapApi* pcap_api() {
    // Initialised on the first call, once even with several threads. A failed load is remembered
    // too, so installing the library later has no effect until the process restarts.
    static const PcapApi* api = []() -> const PcapApi* {
        void* lib = nullptr;
        // Versioned names come first because the bare name is usually present just where
        // development files are installed.
        for (const char* name : {"libpcap.so.1", "libpcap.so.0.8", "libpcap.so"}) {
            lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (lib) break;
        }
        if (!lib) return nullptr;
        static PcapApi a;
        bool ok = true;
        // Clears ok when a symbol is missing but keeps going; a single gap makes the whole table
        // unusable, so callers need not test individual pointers.
        auto bind = [&](auto& fn, const char* symbol) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, symbol));
            ok = ok && fn != nullptr;
        };
        bind(a.findalldevs, "pcap_findalldevs");
        bind(a.freealldevs, "pcap_freealldevs");
        bind(a.create, "pcap_create");
        bind(a.set_promisc, "pcap_set_promisc");
        bind(a.set_snaplen, "pcap_set_snaplen");
        bind(a.set_timeout, "pcap_set_timeout");
        bind(a.activate, "pcap_activate");
        bind(a.geterr, "pcap_geterr");
        bind(a.statustostr, "pcap_statustostr");
        bind(a.compile, "pcap_compile");
        bind(a.setfilter, "pcap_setfilter");
        bind(a.freecode, "pcap_freecode");
        bind(a.setnonblock, "pcap_setnonblock");
        bind(a.get_selectable_fd, "pcap_get_selectable_fd");
        bind(a.datalink, "pcap_datalink");
        bind(a.next_ex, "pcap_next_ex");
        bind(a.sendpacket, "pcap_sendpacket");
        bind(a.close, "pcap_close");
        return ok ? &a : nullptr;
    }();
    return api;
}

std::string libpcap_error(std::string_view text) { return fmt::format("libpcap error: {}", text); }

// Takes over an activated handle: the constructor asks it for its descriptor and link type, and
// the destructor closes it.
class PcapDriver final : public EtherDriver {
public:
    PcapDriver(const PcapApi& api, pcap_t* handle, std::int32_t read_timeout_ms)
        : api_(api),
          handle_(handle),
          fd_(api.get_selectable_fd(handle)),
          link_type_(static_cast<std::uint32_t>(api.datalink(handle))),
          timeout_ms_(read_timeout_ms),
          wake_(std::make_shared<FrameWake>()) {}
    ~PcapDriver() override { api_.close(handle_); }

    std::expected<std::optional<ReceivedFrame>, std::string> recv_frame(std::span<std::uint8_t> buf) override {
        auto first = next(buf);
        if (!first || *first) return first;
        // The handle does not block: wait on its descriptor, so a quiet adapter still returns
        // within the read timeout and a wake ends the wait at once.
        if (fd_ < 0 || !wait_readable(fd_, *wake_, timeout_ms_)) return std::optional<ReceivedFrame>();
        return next(buf);
    }

    std::expected<void, std::string> send_frame(std::span<const std::uint8_t> frame) override {
        if (api_.sendpacket(handle_, frame.data(), static_cast<int>(frame.size())) != 0)
            return std::unexpected(libpcap_error(api_.geterr(handle_)));
        return {};
    }

    std::uint32_t link_type() const override { return link_type_; }
    std::shared_ptr<FrameWake> waker() const override { return wake_; }

private:
    std::expected<std::optional<ReceivedFrame>, std::string> next(std::span<std::uint8_t> buf) {
        // libpcap owns both the header and the bytes and may reuse them on the next read, so the
        // frame is copied into buf before returning.
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        // 1 means a packet, 0 means nothing is waiting on the non-blocking handle, and negative
        // values are errors, with PCAP_ERROR_BREAK told apart.
        int rc = api_.next_ex(handle_, &header, &data);
        if (rc == 1) {
            ReceivedFrame f;
            // caplen counts the bytes really captured, not the length on the wire; 114 captured
            // bytes and a 20-byte buffer give len = 20.
            f.len = std::min<std::size_t>(header->caplen, buf.size());
            std::memcpy(buf.data(), data, f.len);
            f.ts_sec = static_cast<std::uint32_t>(header->ts.tv_sec);
            f.ts_usec = static_cast<std::uint32_t>(header->ts.tv_usec);
            return f;
        }
        if (rc == 0) return std::optional<ReceivedFrame>();
        if (rc == PCAP_ERROR_BREAK) return std::unexpected(std::string("no more packets to read from the file"));
        return std::unexpected(libpcap_error(api_.geterr(handle_)));
    }

    const PcapApi& api_;
    pcap_t* handle_;
    // Negative if the handle offers no descriptor to wait on; recv_frame then gives up after its
    // first try.
    int fd_;
    std::uint32_t link_type_;
    std::int32_t timeout_ms_;
    std::shared_ptr<FrameWake> wake_;
};

std::expected<std::string, std::string> choose_adapter(const PcapApi& api, const std::string& wanted) {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    if (api.findalldevs(&all, err) != 0)
        return std::unexpected(fmt::format("pcap device list failed: {}", libpcap_error(err)));
    std::vector<std::string> names;
    for (auto* d = all; d; d = d->next)
        if (d->name) names.emplace_back(d->name);
    // The names were copied above because the list and its strings die here.
    api.freealldevs(all);
    auto chosen = choose_adapter_name(names, wanted);
    if (!chosen) return std::unexpected(fmt::format("device '{}' not found", wanted));
    return *chosen;
}

}  // namespace

// An exact match wins at once. Otherwise the GUID inside the wanted name is compared without
// regard to ASCII case, and it must fit exactly one adapter: two names with the same GUID make
// matches = 2 and give nullopt rather than a guess.
std::optional<std::string> choose_adapter_name(const std::vector<std::string>& names, const std::string& wanted) {
    for (const auto& name : names)
        if (name == wanted) return name;
    auto wanted_guid = adapter_guid(wanted);
    if (!wanted_guid) return std::nullopt;
    std::optional<std::string> match;
    int matches = 0;
    for (const auto& name : names) {
        auto guid = adapter_guid(name);
        if (guid && iequals_ascii(*guid, *wanted_guid)) {
            match = name;
            ++matches;
        }
    }
    if (matches != 1) return std::nullopt;
    return match;
}

bool pcap_loadable() { return pcap_api() != nullptr; }

std::expected<EtherDriverPtr, std::string> open_pcap(const std::string& adapter, const FrameFilter& filter,
                                                     std::int32_t read_timeout_ms, bool promiscuous) {
    const PcapApi* api = pcap_api();
    if (!api) return std::unexpected(std::string("libpcap is not installed"));
    auto name = choose_adapter(*api, adapter);
    if (!name) return std::unexpected(std::move(name.error()));

    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = api->create(name->c_str(), err);
    if (!handle) return std::unexpected(libpcap_error(err));
    auto fail_closed = [&](std::string text) {
        api->close(handle);
        return std::unexpected(std::move(text));
    };
    // These options count only if set before activation. Without promiscuous mode the snapshot
    // length also stays at libpcap's default.
    if (promiscuous) {
        api->set_promisc(handle, 1);
        api->set_snaplen(handle, 65535);
    }
    api->set_timeout(handle, read_timeout_ms);
    // Positive results are warnings (promiscuous mode not supported, ...): the handle works.
    int rc = api->activate(handle);
    if (rc < 0) {
        // Copied into a string because geterr points into the handle, which fail_closed is about
        // to close. The text can be empty, hence the fallback to the status code's own wording.
        std::string text = api->geterr(handle);
        if (text.empty()) text = api->statustostr(rc);
        return fail_closed(libpcap_error(text));
    }
    // Needs an activated handle. Left blocking, next_ex could sit inside libpcap where a wake
    // cannot end it.
    if (api->setnonblock(handle, 1, err) != 0) return fail_closed(libpcap_error(err));

    auto expression = pcap_filter_text(filter);
    if (!expression.empty()) {
        bpf_program program{};
        // 1 asks for optimised code; the netmask of 0 matters only to filters that test for IPv4
        // broadcast.
        if (api->compile(handle, &program, expression.c_str(), 1, 0) != 0)
            return fail_closed(fmt::format("pcap filter error: {}", libpcap_error(api->geterr(handle))));
        // The result is kept aside so the compiled program is freed on success and failure alike;
        // the handle has its own copy.
        int set = api->setfilter(handle, &program);
        api->freecode(&program);
        if (set != 0) return fail_closed(fmt::format("pcap filter error: {}", libpcap_error(api->geterr(handle))));
    }
    return std::make_unique<PcapDriver>(*api, handle, read_timeout_ms);
}

// nullopt means libpcap could not be used or the listing failed; an empty vector means the listing
// worked but named no adapters.
std::optional<std::vector<CaptureDevice>> pcap_devices() {
    const PcapApi* api = pcap_api();
    if (!api) return std::nullopt;
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* all = nullptr;
    if (api->findalldevs(&all, err) != 0) return std::nullopt;
    std::vector<CaptureDevice> out;
    for (auto* d = all; d; d = d->next) {
        if (!d->name) continue;
        CaptureDevice dev;
        dev.name = d->name;
        if (d->description) dev.desc = std::string(d->description);
        out.push_back(std::move(dev));
    }
    api->freealldevs(all);
    return out;
}

}  // namespace wb::comm::driver

/*
 * Turns JSON settings into an open serial port and runs its reads, writes and discards as
 * coroutines. create_connector checks the settings; connect opens and configures the descriptor
 * through the line functions, wraps it in a Port and gives that to a SerialComm. listen goes
 * through the same two steps and keeps the link for a single accept. Each I/O coroutine takes its
 * own share of the Port and of the open flag, then holds the port's mutex, so operations run one
 * at a time and the descriptor stays open until the last holder lets go.
 */
#include "wirebench/comm/serial.hpp"

#include "line.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <mutex>

#include <unistd.h>

namespace asio = boost::asio;
using boost::system::error_code;

namespace wb::comm {

struct SerialComm::Port {
    explicit Port(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    // The port is handed back as it was found: out of exclusive mode.
    ~Port() {
        // release() gives up the descriptor without closing it, so close_exclusive can clear the
        // exclusive mode while the descriptor is still valid. Left to asio's own destructor, the
        // port would be closed with that mode still set.
        if (descriptor.is_open()) line::close_exclusive(descriptor.release());
    }
    AsyncMutex mutex;  // held for the whole of a read, a write or a discard
    asio::posix::stream_descriptor descriptor;
};

namespace {

// Makes an awaited operation yield its error code and byte count instead of throwing, so I/O
// errors can be turned into CommError results.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);


// Maps by name, so the two enums need not share their numbering.
line::Parity to_line(SerialParity p) {
    switch (p) {
    case SerialParity::Odd: return line::Parity::Odd;
    case SerialParity::Even: return line::Parity::Even;
    default: return line::Parity::None;
    }
}

// A serial line has exactly one peer, so its listener hands out the one open line.
class SerialListener final : public CommListener {
public:
    explicit SerialListener(CommPtr line) : line_(std::move(line)) {}

    // Has nothing to wait for, since the line is open before the listener exists. The lock lives
    // and ends inside take().
    Task<CommResult<CommPtr>> accept() override {
        CommResult<CommPtr> out = take();
        co_return out;
    }
    std::uint16_t port() const override { return 0; }
    void close() override {
        std::lock_guard lock(mutex_);
        // Later accepts are refused, but a line not yet handed out stays open until the listener
        // is destroyed.
        closed_ = true;
    }

private:
    CommResult<CommPtr> take() {
        std::lock_guard lock(mutex_);
        if (closed_) return fail(CommError::io("listener closed"));
        if (!line_) return fail(CommError::io("serial line already handed out"));
        // The move leaves line_ null, which is what the check above finds on the next call.
        return std::move(line_);
    }

    std::mutex mutex_;
    CommPtr line_;
    bool closed_ = false;
};

}  // namespace

// Only lends the number: the Port still owns the descriptor and closes it, so a caller must not.
int serial_native_handle(const SerialComm& comm) {
    return const_cast<SerialComm&>(comm).port_->descriptor.native_handle();
}

// ---------------------------------------------------------------------------------------------
// Factory and connector

const CommSerialFactory& serial_factory() {
    static const CommSerialFactory factory;
    return factory;
}

// The last three values match what create_connector assumes when they are absent. The empty port
// is a blank to fill in; passed on unchanged, it is refused.
nlohmann::json CommSerialFactory::default_settings(std::string_view) const {
    nlohmann::json out = nlohmann::json::object();
    out["port"] = "";
    out["baudRate"] = 9600;
    out["dataBits"] = 8;
    out["parity"] = "None";
    out["stopBits"] = 1;
    return out;
}

CommResult<CommConnectorPtr> CommSerialFactory::create_connector(const nlohmann::json& settings,
                                                                 CommLogPtr log) const {
    auto port = setting_str(settings, "port");
    if (!port || port->empty()) return fail(CommError::invalid_setting("'port' is required"));
    auto baud = setting_int(settings, "baudRate");
    if (!baud) return fail(CommError::invalid_setting("'baudRate' is required"));
    // 0 is no line speed: on this system it would hang the line up.
    if (*baud <= 0 || *baud > 4294967295LL)
        return fail(CommError::invalid_setting(fmt::format("'baudRate' out of range: {}", *baud)));

    auto data_bits = SerialDataBits::Eight;
    switch (setting_int_or(settings, "dataBits", 8)) {
    case 5: data_bits = SerialDataBits::Five; break;
    case 6: data_bits = SerialDataBits::Six; break;
    case 7: data_bits = SerialDataBits::Seven; break;
    default: break;
    }
    auto parity_text = setting_str_or(settings, "parity", "None");
    auto parity = parity_text == "Even" ? SerialParity::Even
                  : parity_text == "Odd" ? SerialParity::Odd
                                         : SerialParity::None;
    // An absent stopBits compares unequal to 2 and so gives one stop bit.
    bool two_stop = setting_int(settings, "stopBits") == 2;
    // The range check above keeps this cast exact; 4294967296, one past the limit, would wrap to
    // 0.
    return std::make_unique<CommSerialConnector>(std::move(*port), static_cast<std::uint32_t>(*baud), two_stop,
                                                 parity, data_bits, std::move(log));
}

// The settings come by value so that the coroutine frame holds its own copy however late the task
// is run.
Task<CommResult<CommListenerPtr>> CommSerialFactory::listen(nlohmann::json settings, CommLogPtr log) const {
    auto connector = create_connector(settings, std::move(log));
    if (!connector) co_return fail(std::move(connector.error()));
    // connect() reads the connector's members, so the connector has to stay in this frame until
    // the await is over. The link it yields does not refer back to it.
    auto line = co_await (*connector)->connect();
    if (!line) co_return fail(std::move(line.error()));
    CommListenerPtr listener = std::make_unique<SerialListener>(std::move(*line));
    co_return listener;
}

CommSerialConnector::CommSerialConnector(std::string port, std::uint32_t baud_rate, bool two_stop_bits,
                                         SerialParity parity, SerialDataBits data_bits, CommLogPtr log)
    : port_(std::move(port)),
      baud_rate_(baud_rate),
      two_stop_bits_(two_stop_bits),
      parity_(parity),
      data_bits_(data_bits),
      log_(std::move(log)) {}

Task<CommResult<CommPtr>> CommSerialConnector::connect() {
    // The execution context behind this executor drives the port's I/O and must outlive the link.
    auto ex = co_await asio::this_coro::executor;
    auto fd = line::open_exclusive(line::device_path(port_));
    if (!fd) co_return fail(CommError::connection_failed(fd.error()));
    asio::posix::stream_descriptor descriptor(ex);
    error_code ec;
    descriptor.assign(*fd, ec);
    // A failed assign has not taken the descriptor, and no Port owns it yet, so it is released by
    // hand here.
    if (ec) {
        line::close_exclusive(*fd);
        co_return fail(CommError::connection_failed(ec.message()));
    }
    // From here the port gives its exclusive mode back whichever way connect ends.
    auto port = std::make_shared<SerialComm::Port>(std::move(descriptor));

    line::Settings wanted;
    wanted.baud = baud_rate_;
    // SerialDataBits counts up from Five = 0, so Eight, which is 3, gives 5 + 3 = 8. Renumbering
    // the enum would break this.
    wanted.data_bits = 5 + static_cast<int>(data_bits_);
    wanted.parity = to_line(parity_);
    wanted.two_stop_bits = two_stop_bits_;
    auto configured = line::configure(*fd, wanted);
    if (!configured) co_return fail(CommError::connection_failed(configured.error()));
    // A failed query or a mark or space parity ends the connect here; the values read are not
    // compared with `wanted`.
    auto actual = line::read_back(*fd);
    if (!actual) co_return fail(CommError::connection_failed(actual.error()));

    comm_log(log_, CommLogLevel::Info, fmt::format("SerialPort connected to: {}, baudrate {}", port_, baud_rate_));
    co_return CommPtr(std::make_unique<SerialComm>(std::move(port), log_));
}

// ---------------------------------------------------------------------------------------------
// SerialComm

SerialComm::SerialComm(std::shared_ptr<Port> port, CommLogPtr log)
    : port_(std::move(port)), open_(std::make_shared<std::atomic<bool>>(true)), log_(std::move(log)) {}

// Drops this link's share of the Port. An operation still holding one keeps the descriptor open
// until it ends.
SerialComm::~SerialComm() = default;

Task<CommResult<std::size_t>> SerialComm::read(std::span<std::uint8_t> buf) {
    auto port = port_;
    auto open = open_;
    // An empty buffer also reads 0 but leaves the link open; is_connected() tells the two cases
    // apart.
    if (!open->load() || buf.empty()) co_return 0;
    auto guard = co_await port->mutex.lock();
    // Completes as soon as some bytes are there, so n may be less than the buffer size and a
    // caller wanting a full frame has to read again.
    auto [ec, n] = co_await port->descriptor.async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
    if (ec == asio::error::eof) {
        open->store(false);
        co_return 0;
    }
    if (ec) {
        // A cancelled wait shows up as an error code too. It has to leave here, before
        // link_failure, or cancelling a read would close the link.
        co_await throw_if_cancelled();
        co_return fail(link_failure(log_, *open, ec.message()));
    }
    co_return n;
}

Task<CommResult<void>> SerialComm::write(std::span<const std::uint8_t> bytes) {
    auto port = port_;
    auto open = open_;
    if (!open->load()) co_return fail(link_closed());
    auto guard = co_await port->mutex.lock();
    std::size_t done = 0;
    // The port may take only part of the data: if 4 of 10 bytes go, done becomes 4 and the next
    // turn offers the other 6. An empty span skips the loop and succeeds.
    while (done < bytes.size()) {
        auto rest = bytes.subspan(done);
        auto [ec, n] = co_await port->descriptor.async_write_some(asio::buffer(rest.data(), rest.size()), kAsTuple);
        // No progress without an error would repeat the same request forever, so it counts as a
        // failure.
        if (!ec && n == 0) co_return fail(link_failure(log_, *open, "failed to write whole buffer"));
        if (ec) {
            // Cancellation leaves first, as in read; the `done` bytes of earlier turns have
            // already gone to the port.
            co_await throw_if_cancelled();
            co_return fail(link_failure(log_, *open, ec.message()));
        }
        done += n;
    }
    co_return CommResult<void>();
}

Task<void> SerialComm::discard_input() {
    auto port = port_;
    auto open = open_;
    if (!open->load()) co_return;
    auto guard = co_await port->mutex.lock();
    // Reads the descriptor directly, under the mutex so that it cannot take bytes from a read in
    // progress. The port was opened non-blocking, so this returns at once when nothing is waiting.
    auto dropped = line::discard_waiting(port->descriptor.native_handle());
    // There is no result to return, so the caller learns of a failure only from the link being
    // closed.
    if (dropped.error) (void)link_failure(log_, *open, *dropped.error);
}

}  // namespace wb::comm

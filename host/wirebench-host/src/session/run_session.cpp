#include "session/run_session.hpp"

#include "accept_support.hpp"
#include "session/cycle_loop.hpp"
#include "session/race.hpp"
#include "session/serving_thread.hpp"
#include "session/simulator_clients.hpp"
#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/host/accept_loop.hpp"
#include "wirebench/host/records/signal_program.hpp"
#include "wirebench/host/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <variant>

namespace wb::host {

using namespace std::chrono_literals;

namespace {

constexpr Duration kRetryWait = 5s;
constexpr Duration kMinPeriod = 20ms;
constexpr Duration kMinCycleDeadline = 30s;
// How long a simulator's serving thread may take to end once its clients have ended (what is
// left after it, such as a link still closing, is stopped).
constexpr Duration kServingEndLimit = 2s;

// What the task derives once at its start and keeps for every attempt.
struct SessionContext {
    HostPtr host;
    std::shared_ptr<Notify> cancel;
    Registry registry;
    IoConfig io_config;
    Duration period{};
    SignalProgramSlotPtr signal;
    const IoSystem* io_system = nullptr;
    RequestLogPtr request_log;  // server paths
    DeviceServerPtr server;     // server paths
};

enum class AttemptEnd { Retry, Exit };

std::uint64_t whole_ms(Duration d) { return static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(d).count()); }

// True when the cancel signal fired during the pause.
Task<bool> wait_retry(Notify& cancel) { co_return co_await race_signal_void(cancel, sleep_for(kRetryWait)); }

// The registry's factory of the configured transport, or the text of why there is none.
std::expected<const CommFactory*, std::string> transport_factory(const SessionContext& ctx) {
    const CommType type = ctx.io_config.comm_type;
    const CommFactory* factory = find_comm_factory(ctx.registry.comm_factories, type);
    if (!factory) return std::unexpected(fmt::format("no factory for transport {}", comm_type_name(type)));
    return factory;
}

// The connector of the configured transport, or the text of why there is none.
std::expected<CommConnectorPtr, std::string> make_connector(const SessionContext& ctx) {
    auto factory = transport_factory(ctx);
    if (!factory) return std::unexpected(std::move(factory.error()));
    auto connector = (*factory)->create_connector(ctx.io_config.connection, CommLog::make());
    if (!connector) return std::unexpected(to_string(connector.error()));
    return std::move(*connector);
}

// Aborts every task and waits for each to end.
Task<void> abort_all(std::vector<TaskHandle> tasks) {
    for (const auto& t : tasks) t.cancel();
    for (const auto& t : tasks) co_await t.join();
}

// ---- client path --------------------------------------------------------------------------

// How opening the protocol session of one attempt ended.
struct OpenOutcome {
    bool cancelled = false;
    bool reported = false;   // failed, and the step already set its own Error status
    std::string error;       // failed: the CommError or SessionError text
    IoSessionPtr session;    // opened
};

OpenOutcome opened_or_failed(std::optional<SessionResult<IoSessionPtr>> r) {
    OpenOutcome out;
    if (!r) out.cancelled = true;
    else if (!*r) out.error = to_string(r->error());
    else out.session = std::move(**r);
    return out;
}

Task<OpenOutcome> open_client_session(SessionContext& ctx) {
    Host& host = *ctx.host;
    const IoSystem& io = *ctx.io_system;
    Notify& cancel = *ctx.cancel;
    OpenOutcome out;

    if (io.manages_own_transport()) {
        auto r = co_await unless_signalled(cancel, io.open_own_session(ctx.io_config));
        co_return opened_or_failed(std::move(r));
    }

    const CommType type = ctx.io_config.comm_type;
    auto connector = make_connector(ctx);
    if (!connector) {
        std::string text = std::move(connector.error());
        co_await host.set_connection_status(LinkState::Error, std::move(text));
        out.reported = true;
        co_return out;
    }
    CommConnector& opener = **connector;

    if (type == CommType::Udp || type == CommType::RawEther) {
        auto datagram = co_await unless_signalled(cancel, opener.open_datagram());
        if (!datagram) {
            out.cancelled = true;
            co_return out;
        }
        // No endpoint, or none could be opened: the same connector gives a stream link instead.
        if (*datagram && **datagram) {
            auto r = co_await unless_signalled(cancel, io.open_datagram_session(std::move(**datagram), ctx.io_config));
            co_return opened_or_failed(std::move(r));
        }
    }

    auto link = co_await unless_signalled(cancel, opener.connect());
    if (!link) {
        out.cancelled = true;
        co_return out;
    }
    if (!*link) {
        out.error = to_string(link->error());
        co_return out;
    }
    CommPtr comm = std::move(**link);
    const std::optional<Duration> timeout = io.reply_timeout(ctx.io_config);
    if (timeout && *timeout != Duration::zero()) {
        comm = std::make_unique<DeadlineComm>(std::move(comm), *timeout, io.keep_comm_on_timeout(ctx.io_config));
    }
    auto r = co_await unless_signalled(cancel, io.open_session(std::move(comm), ctx.io_config));
    co_return opened_or_failed(std::move(r));
}

Task<AttemptEnd> client_attempt(SessionContext& ctx) {
    Host& host = *ctx.host;
    const nlohmann::json& connection = ctx.io_config.connection;
    const CommType type = ctx.io_config.comm_type;

    std::string target = status_target_text(connection, type, false);
    co_await host.log_status_line(fmt::format("IO: Connecting to {}", target));
    co_await host.set_connection_status(LinkState::Connecting, fmt::format("Connecting to {}…", target));

    OpenOutcome opened = co_await open_client_session(ctx);
    if (opened.cancelled) co_return AttemptEnd::Exit;
    if (opened.reported) co_return AttemptEnd::Retry;
    if (!opened.session) {
        co_await host.log_status_line(fmt::format("IO: CommunicationDown — {}", opened.error));
        co_await host.set_connection_status(LinkState::Error, opened.error);
        co_return AttemptEnd::Retry;
    }
    IoSessionPtr session = std::move(opened.session);

    target = status_target_text(connection, type, false);
    co_await host.log_status_line(fmt::format("IO: CommunicationUp — {}", target));
    co_await host.set_connection_status(LinkState::Connected, fmt::format("Connected to {}", target));
    co_await host.reset_stats(whole_ms(ctx.period));

    const Duration deadline = client_cycle_deadline(ctx.io_system->reply_timeout(ctx.io_config));
    CycleEnd end = co_await cycle_loop(ctx.period, deadline, ctx.host, *session, ctx.cancel, ctx.signal);
    // What the device holds for the session (ADS symbol handles, a Logix connection) is handed
    // back before it goes.
    const Duration close_limit = ctx.io_system->reply_timeout(ctx.io_config).value_or(std::chrono::seconds(1));
    co_await run_with_timeout(session->close(), close_limit);
    session.reset();
    if (end.stopped) {
        co_await host.log_status_line("IO: Disconnected");
        co_return AttemptEnd::Exit;
    }
    co_await host.log_status_line(fmt::format("IO: CommunicationDown — {}", end.text));
    co_await host.set_connection_status(LinkState::Error, end.text);
    co_return AttemptEnd::Retry;
}

// ---- server paths -------------------------------------------------------------------------

// Serves one end of an in-process link on the simulator, quietly (it is the host's own view). The
// strand the task handle runs the task on, and cancels it on, is the one the service is given.
TaskHandle spawn_monitor(Host& host, DeviceServerPtr server, CommPtr end) {
    auto link = std::make_shared<CommPtr>(std::move(end));
    std::function<Task<void>()> body = [server, link]() -> Task<void> {
        Executor strand = co_await boost::asio::this_coro::executor;
        co_await server->serve_on(std::move(strand), std::move(*link), true);
    };
    return TaskHandle::spawn(host.executor(), std::move(body));
}

// Runs op on ex and resumes the caller on its own executor with op's answer, or with none when
// `cancel` fired first. Either way op has ended when this returns: op is not cancelled (a
// cancellation handed across threads can reach op's thread after op has ended), and the caller
// waits for op's end even after `cancel`, because op may wait on work that completes on ex (a TLS
// listener reads or makes its identity on the worker pool) and ex must outlive that.
template <class T>
Task<std::optional<T>> unless_signalled_on(Executor ex, Notify& cancel, Task<T> op) {
    struct Handoff {
        std::optional<T> value;
        std::exception_ptr error;
        std::atomic<bool> ended{false};  // set before `done` is notified
        Notify done;
    };
    auto handoff = std::make_shared<Handoff>();
    boost::asio::co_spawn(std::move(ex), std::move(op), [handoff](std::exception_ptr e, T value) {
        if (e) {
            handoff->error = std::move(e);
        } else {
            handoff->value.emplace(std::move(value));
        }
        handoff->ended.store(true);
        handoff->done.notify_one();
    });
    const bool cancelled = co_await race_signal_void(cancel, handoff->done.wait());
    if (cancelled) {
        // Not ended yet: the permit has not come, so no wait has taken it.
        if (!handoff->ended.load()) co_await handoff->done.wait();
        co_return std::nullopt;
    }
    if (handoff->error) std::rethrow_exception(handoff->error);
    co_return std::move(handoff->value);
}

// The configured transport's listener, made on `on` when given (its links are then served there).
// Exit when the session was stopped meanwhile; Retry, with the reason in the status, when there
// is no factory or the listen failed.
Task<std::expected<CommListenerPtr, AttemptEnd>> listen_on_transport(SessionContext& ctx,
                                                                     std::optional<Executor> on = std::nullopt) {
    auto factory = transport_factory(ctx);
    if (!factory) {
        co_await ctx.host->set_connection_status(LinkState::Error, std::move(factory.error()));
        co_return std::unexpected(AttemptEnd::Retry);
    }
    auto listen = (*factory)->listen(ctx.io_config.connection, CommLog::make());
    std::optional<CommResult<CommListenerPtr>> bound;
    if (on) {
        bound = co_await unless_signalled_on(*on, *ctx.cancel, std::move(listen));
    } else {
        bound = co_await unless_signalled(*ctx.cancel, std::move(listen));
    }
    if (!bound) co_return std::unexpected(AttemptEnd::Exit);
    if (!*bound) {
        co_await ctx.host->set_connection_status(LinkState::Error, to_string(bound->error()));
        co_return std::unexpected(AttemptEnd::Retry);
    }
    co_return std::move(**bound);
}

// The simulator of one attempt on `serving`: its listener, its clients and the host's own view of
// it, until the session stops or that view fails. What holds the simulator's links is gone when
// this returns.
Task<AttemptEnd> serve_simulator(SessionContext& ctx, ServingThread& serving) {
    Host& host = *ctx.host;
    auto bound = co_await listen_on_transport(ctx, serving.executor());
    if (!bound) co_return bound.error();
    std::shared_ptr<CommListener> listener = std::move(*bound);
    // With port 0 the system chose one; the texts name the port clients can reach.
    const std::uint16_t listening = listener->port();

    auto [mine, theirs] = virtual_pair();
    TaskHandle monitor = spawn_monitor(host, ctx.server, std::move(theirs));
    auto opened = co_await unless_signalled(*ctx.cancel, ctx.io_system->open_session(std::move(mine), ctx.io_config));
    if (!opened || !*opened) {
        co_await monitor.abort_and_join();
        if (!opened) co_return AttemptEnd::Exit;
        co_await host.set_connection_status(LinkState::Error, to_string(opened->error()));
        co_return AttemptEnd::Retry;
    }
    IoSessionPtr session = std::move(**opened);

    ctx.request_log->clients.store(0);
    host.set_listening_port(listening);
    co_await host.set_connection_status(LinkState::Idle, listening_text(listening));
    co_await host.reset_stats(whole_ms(ctx.period));

    auto stop = std::make_shared<Notify>();
    auto clients = std::make_shared<ConnectionSet>();
    const Executor ex = serving.executor();
    std::function<Task<void>()> accept_body = [ex, stop, listener, log = ctx.request_log, host = ctx.host,
                                               server = ctx.server, clients, listening]() -> Task<void> {
        co_await serve_simulator_clients(ex, stop, listener, log, host, server, clients, listening);
    };
    listener.reset();  // the accept task owns it from here
    TaskHandle acceptor = TaskHandle::spawn(ex, std::move(accept_body));

    CycleEnd end = co_await cycle_loop(ctx.period, std::nullopt, ctx.host, *session, ctx.cancel, ctx.signal);

    stop->notify_one();
    co_await acceptor.join();
    host.set_listening_port(std::nullopt);  // no client is taken any more
    co_await clients->end_all();
    co_await monitor.abort_and_join();
    session.reset();
    if (end.stopped) co_return AttemptEnd::Exit;
    co_await host.set_connection_status(LinkState::Error, end.text);
    co_return AttemptEnd::Retry;
}

Task<AttemptEnd> server_attempt(SessionContext& ctx) {
    const std::uint16_t port = server_port_setting(ctx.io_config.connection).value_or(0);
    co_await ctx.host->set_connection_status(LinkState::Connecting, fmt::format("Starting server on :{}…", port));
    ServingThread serving(ctx.server->client_rules().unanswered_frames);
    const AttemptEnd end = co_await serve_simulator(ctx, serving);
    // However the attempt ended (also stopped while it started), the thread is left to end by
    // itself before it goes: work another thread completes on it (a TLS listener's identity, read
    // on the worker pool) lets go of the thread's context only after its completion ran there.
    co_await serving.finish(kServingEndLimit);
    co_return end;
}

Task<AttemptEnd> serial_server_attempt(SessionContext& ctx) {
    Host& host = *ctx.host;
    const std::string target = status_target_text(ctx.io_config.connection, ctx.io_config.comm_type, true);
    std::string opening = fmt::format("Opening {}…", target);
    co_await host.set_connection_status(LinkState::Connecting, std::move(opening));

    // The line is the listener's one client; the listener has nothing more to give after it.
    auto bound = co_await listen_on_transport(ctx);
    if (!bound) co_return bound.error();
    auto line = co_await unless_signalled(*ctx.cancel, (*bound)->accept());
    if (!line) co_return AttemptEnd::Exit;
    if (!*line) {
        co_await host.set_connection_status(LinkState::Error, to_string(line->error()));
        co_return AttemptEnd::Retry;
    }

    // The serial line is this simulator's one client: counted while it is served.
    ctx.request_log->clients.store(0);
    auto closed = std::make_shared<Notify>();
    auto serial_link = std::make_shared<CommPtr>(std::move(**line));
    std::function<Task<void>()> serial_body = [server = ctx.server, serial_link, log = ctx.request_log,
                                               closed]() -> Task<void> {
        log->clients.fetch_add(1);
        Executor strand = co_await boost::asio::this_coro::executor;  // the task handle's own
        co_await server->serve_on(std::move(strand), std::move(*serial_link), false);
        leave_client(log->clients);
        closed->notify_one();
    };
    std::vector<TaskHandle> both;  // the serial task and the monitor task
    both.push_back(TaskHandle::spawn(host.executor(), std::move(serial_body)));

    auto [mine, theirs] = virtual_pair();
    both.push_back(spawn_monitor(host, ctx.server, std::move(theirs)));

    auto opened = co_await unless_signalled(*ctx.cancel, ctx.io_system->open_session(std::move(mine), ctx.io_config));
    if (!opened || !*opened) {
        co_await abort_all(std::move(both));
        if (!opened) co_return AttemptEnd::Exit;
        co_await host.set_connection_status(LinkState::Error, to_string(opened->error()));
        co_return AttemptEnd::Retry;
    }
    IoSessionPtr session = std::move(**opened);

    std::string serving = fmt::format("Serving {}", target);
    co_await host.set_connection_status(LinkState::Connected, std::move(serving));
    co_await host.reset_stats(whole_ms(ctx.period));

    CycleEnd end = co_await cycle_loop(ctx.period, std::nullopt, ctx.host, *session, ctx.cancel, ctx.signal, closed,
                                       fmt::format("{} closed", target));
    co_await abort_all(std::move(both));
    session.reset();
    if (end.stopped) co_return AttemptEnd::Exit;
    co_await host.set_connection_status(LinkState::Error, end.text);
    co_return AttemptEnd::Retry;
}

// ---- exit ---------------------------------------------------------------------------------

Task<void> session_exit(SessionContext& ctx, std::string_view reason) {
    Host& host = *ctx.host;
    if (ctx.request_log) host.set_request_log(nullptr);
    co_await host.set_signal_program(nullptr);
    co_await host.clear_connection_state(reason);
    // No session runs: no variables are active.
    std::vector<VariableDef> none;
    co_await host.set_variables(std::move(none));
    co_await host.set_connection_status(LinkState::Disconnected, "Disconnected");
}

}  // namespace

Duration effective_period(std::uint64_t poll_period_ms) {
    const auto capped = std::min<std::uint64_t>(poll_period_ms, 365ull * 24 * 3600 * 1000);
    return std::max<Duration>(Millis(static_cast<std::int64_t>(capped)), kMinPeriod);
}

Duration client_cycle_deadline(std::optional<Duration> reply_timeout) {
    if (!reply_timeout || *reply_timeout <= Duration::zero()) return kMinCycleDeadline;
    if (*reply_timeout > Duration::max() / 8) return Duration::max() / 2;
    return std::max<Duration>(*reply_timeout * 4, kMinCycleDeadline);
}

std::optional<std::uint16_t> server_port_setting(const nlohmann::json& connection) {
    auto port = setting_int(connection, "port");
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

Task<void> run_session(PollConfig config, HostPtr host, std::shared_ptr<Notify> cancel, bool server,
                       bool serial_server) {
    SessionContext ctx;
    ctx.host = host;
    ctx.cancel = cancel;
    ctx.registry = host->registry();
    ctx.io_config.variables = config.variables;
    ctx.io_config.settings = config.settings;
    ctx.io_config.connection = config.connection;
    ctx.io_config.comm_type = config.comm_type;
    // A driver may keep a default of its own under the connection's id (MQTT's client id, under
    // which a broker stores the session when Clean Session is off). A configuration without a
    // stored record gets an id drawn for this session, so that the default stays the same across
    // its reconnects.
    ctx.io_config.connection_id = config.id && !config.id->empty() ? *config.id : new_uuid_v4();
    ctx.period = effective_period(config.poll_period_ms);
    if (auto program = active_signal_program(config.signal_gen)) {
        ctx.signal = make_signal_program_slot(std::move(*program));
    }
    co_await host->set_signal_program(ctx.signal);

    ctx.io_system = find_io_system(ctx.registry.io_systems, config.io_name);
    if (!ctx.io_system) {
        const std::string text = fmt::format("unknown I/O system: {}", config.io_name);
        co_await host->set_connection_status(LinkState::Error, text);
        co_await session_exit(ctx, text);
        co_return;
    }

    if (server || serial_server) {
        ctx.request_log = request_log_new();
        host->set_request_log(ctx.request_log);
        auto created = ctx.io_system->create_server(ctx.io_config, ctx.request_log);
        if (!created) {
            const std::string text = to_string(created.error());
            co_await host->set_connection_status(LinkState::Error, text);
            co_await session_exit(ctx, text);
            co_return;
        }
        ctx.server = std::move(*created);
    }

    for (;;) {
        AttemptEnd end = AttemptEnd::Exit;
        if (server) end = co_await server_attempt(ctx);
        else if (serial_server) end = co_await serial_server_attempt(ctx);
        else end = co_await client_attempt(ctx);
        if (end == AttemptEnd::Exit) break;
        const bool cancelled = co_await wait_retry(*cancel);
        if (cancelled) break;
    }
    co_await session_exit(ctx, "the connection was stopped");
}

}  // namespace wb::host

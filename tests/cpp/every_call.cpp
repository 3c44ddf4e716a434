// Every call of vemtcpip.hpp, spelt as a host spells it, so that each
// compiler and standard the header is checked with sees all of it
// instantiated: the Windows targets' calling convention, C++17 without
// std::span, C++20 with it.
#include "vemtcpip.hpp"

#include <chrono>
#include <cstddef>
#include <string>

int every_call(vemtcpip::Library& lib) {
    vemtcpip::Options options;
    options.on_receive = [](const vemtcpip::Received& r) { (void)r.data.size(); };
    options.on_state = [](const vemtcpip::State& s) { return s.code != VEM_STATE_RETRY_OVER; };
    options.on_state = [](const vemtcpip::State&) {};
    options.on_closed = [](vemtcpip::ConnectionState why) { (void)(why == vemtcpip::ConnectionState::scale_closed); };
    vemtcpip::Client client = lib.client("127.0.0.1", 4001, options);
    client.connect();
    int sent = client.send("W\r\n") + client.send("W\r\n", {VEM_COMMAND_NO_ANSWER_E, 7});
    const unsigned char raw[] = {1, 2, 3};
    sent += client.send(raw, sizeof raw);
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
    const std::byte bytes[] = {std::byte{1}};
    sent += client.send(std::span<const std::byte>(bytes));
#endif
    vemtcpip::Server server = lib.server("127.0.0.1", 5001);
    auto answer = client.ask(std::string("W\r\n"), std::chrono::milliseconds(500));
    auto timed = client.ask("W", std::chrono::seconds(1), {0x57, 0});
    sent += server.send_to("127.0.0.7", "OK") + server.send_to("127.0.0.7", raw, sizeof raw);
    sent += client.timeout_ms() + client.retries() + client.set_timeout_ms(1) + client.set_retries(1);
    sent += client.connected() + client.disconnect() + server.disconnect() + client.closed();
    client.reconnect();
    sent += static_cast<int>(client.state()) + static_cast<int>(server.state());
    auto clients = lib.clients({{"127.0.0.2", 4001}}, options);
    sent += lib.check_ip("127.0.0.1", 4001) + lib.socket_count() + static_cast<int>(clients.size());
    try {
        server.connect();
    } catch (const vemtcpip::ConnectError& error) {
        sent += error.result();
    } catch (const vemtcpip::Error&) {
    }
    // The forms that give a std::error_code in place of throwing.
    std::error_code ec;
    vemtcpip::Client quiet = lib.client("127.0.0.3", 4001, options, ec);
    vemtcpip::Server quiet_server = lib.server("127.0.0.3", 5001, {}, ec);
    quiet.connect(ec);
    quiet.reconnect(ec);
    sent += static_cast<int>(quiet.state(ec));
    sent += quiet.send("W", {}, ec) + quiet.send(raw, sizeof raw, {}, ec) + quiet_server.send_to("127.0.0.7", "OK", ec) +
            quiet_server.send_to("127.0.0.7", raw, sizeof raw, ec);
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
    sent += quiet.send(std::span<const std::byte>(bytes), {}, ec) +
            quiet_server.send_to("127.0.0.7", std::span<const std::byte>(bytes), ec);
#endif
    sent += quiet.connected(ec) + quiet.timeout_ms(ec) + quiet.retries(ec) + quiet.set_timeout_ms(1, ec) +
            quiet.set_retries(1, ec) + lib.check_ip("127.0.0.1", 4001, 1, ec);
    auto quiet_clients = lib.clients({{"127.0.0.4", 4001}}, options, ec);
    auto joined = quiet.ask("W\r\n", vemtcpip::Whole::until("\r\n"), std::chrono::seconds(1), {}, ec);
    auto counted = client.ask("W", vemtcpip::Whole::bytes(15), std::chrono::milliseconds(500));
    auto settled = client.ask("W", vemtcpip::Whole::quiet_for(std::chrono::milliseconds(50)), std::chrono::seconds(2),
                              {0x57, 0});
    auto first = quiet.ask("W", std::chrono::seconds(1), {}, ec);
    try {
        client.send("W");
    } catch (const std::system_error& error) {
        sent += error.code() == vemtcpip::errc::not_connected || error.code() == std::errc::connection_refused;
    }
    sent += (joined ? 1 : 0) + (counted ? 1 : 0) + (settled ? 1 : 0) + (first ? 1 : 0) +
            static_cast<int>(quiet_clients.size()) + (ec == vemtcpip::errc::closed) +
            static_cast<int>(vemtcpip::category().message(ec.value()).size());
    vemtcpip::Client moved = std::move(client);
    lib.close_all();
    return sent + moved.close() + server.close() + (answer ? 1 : 0) + (timed ? 1 : 0) + moved.port() +
           static_cast<int>(moved.address().size());
}

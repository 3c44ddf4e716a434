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
    auto clients = lib.clients({{"127.0.0.2", 4001}}, options);
    sent += lib.check_ip("127.0.0.1", 4001) + lib.socket_count() + static_cast<int>(clients.size());
    try {
        server.connect();
    } catch (const vemtcpip::ConnectError& error) {
        sent += error.result();
    } catch (const vemtcpip::Error&) {
    }
    vemtcpip::Client moved = std::move(client);
    lib.close_all();
    return sent + moved.close() + server.close() + (answer ? 1 : 0) + (timed ? 1 : 0) + moved.port() +
           static_cast<int>(moved.address().size());
}

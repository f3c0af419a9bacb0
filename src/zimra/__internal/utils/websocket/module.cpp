// zimra.__internal.utils.websocket: the self-reconnecting WebSocket client.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "client.hpp"

ZIMRA_MODULE(websocket, m) {
    zrt::imports(m, {
        {"asyncio", "asyncio"},
        {"json", "json"},
        {"ConnectionClosed", "websockets.exceptions:ConnectionClosed"},
        {"FuturesTimeoutError", "concurrent.futures:TimeoutError"},
        {"accounts", "zimra.__internal.data.persistance.accounts"},
        {"authentication", "zimra.__internal.data.user.authentication"},
        {"log", "zimra.__internal.utils.log"},
    });
    zimra_websocket::register_client(m);
    // Seconds an attempt waits for the opening handshake to finish, the
    // downloads' stall bound.
    m.attr("HANDSHAKE_TIMEOUT") = 30.0;
}

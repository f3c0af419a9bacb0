// zimra.__internal.utils.websocket: the self-reconnecting WebSocket client.
#include <zimra_runtime/runtime.hpp>

#include "client.hpp"

ZIMRA_MODULE(websocket, m) {
    m.attr("asyncio") = zrt::import("asyncio");
    m.attr("json") = zrt::import("json");
    zrt::import("websockets.asyncio.client");
    zrt::import("websockets.protocol");
    m.attr("websockets") = zrt::import("websockets");
    m.attr("ConnectionClosed") = zrt::lookup("websockets.exceptions", "ConnectionClosed");
    m.attr("FuturesTimeoutError") = zrt::lookup("concurrent.futures", "TimeoutError");
    m.attr("accounts") = zrt::import("zimra.__internal.data.persistance.accounts");
    m.attr("authentication") = zrt::import("zimra.__internal.data.user.authentication");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    zimra_websocket::register_client(m);
}

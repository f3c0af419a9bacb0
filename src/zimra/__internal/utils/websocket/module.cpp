// zimra.__internal.utils.websocket: the self-reconnecting WebSocket client.
#include <zimra_runtime/runtime.hpp>

#include "client.hpp"

ZIMRA_MODULE(websocket, m) { zimra_websocket::register_client(m); }

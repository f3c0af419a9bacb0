// TLS for the native transfer engine. The extension links no TLS library of
// its own: it uses the OpenSSL that the interpreter's ssl module has loaded
// (httpx imports ssl), so certificates are checked by the same library, against
// the same trust store httpx would use.
#pragma once

#include <atomic>
#include <string>

namespace zimra_http::tls {

// True when an OpenSSL with the functions below could be found in the process.
bool available();

// Trust store, chosen the way httpx chooses it: SSL_CERT_FILE, else
// SSL_CERT_DIR, else the certifi bundle. Read by the caller with the GIL.
struct Trust {
    std::string ca_file;
    std::string ca_dir;
};

// One client-side TLS session over a connected non-blocking socket.
class Session {
public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();

    // Handshake with certificate and host name checks; throws std::runtime_error.
    void handshake(int fd, const std::string &host, const Trust &trust, double timeout,
                   const std::atomic<bool> &stop);
    // Like recv/send on a non-blocking socket: >0 bytes, 0 on orderly end,
    // -1 when the socket must be waited for (`want_write` tells which way).
    long read(char *buf, long size, bool &want_write);
    long write(const char *buf, long size, bool &want_write);

private:
    void *ssl_ = nullptr;
};

} // namespace zimra_http::tls

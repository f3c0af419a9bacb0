/*
 * Runs client TLS sessions through the OpenSSL already loaded in the process, without linking to
 * it. The library is searched for once, its functions are resolved into one table, and sessions
 * share a context per trust store. Callers must see available() return true before using a
 * Session, because the other functions use the table without checking it. A session then goes
 * through handshake() before read() or write(). On Windows only available() exists, and it says
 * no.
 */
#include "tls.hpp"

#ifndef _WIN32

#include <arpa/inet.h>
#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <link.h>
#endif

#include "net.hpp"

namespace zimra_http::tls {
namespace {

// OpenSSL values that are macros in its headers (stable since 1.1.0).
constexpr int verify_peer = 1;
constexpr int error_ssl = 1;
constexpr int error_want_read = 2;
constexpr int error_want_write = 3;
constexpr int error_zero_return = 6;
constexpr int ctrl_mode = 33;
constexpr int ctrl_set_tlsext_hostname = 55;
constexpr int ctrl_set_min_proto_version = 123;
constexpr long mode_partial_write_moving_buffer = 0x1 | 0x2;
constexpr long tls1_2_version = 0x0303;

// The signatures are written by hand, with void pointers for OpenSSL's own types. dlsym() checks
// no types, so each one must match the library's real function.
struct Api {
    const void *(*TLS_client_method)();
    void *(*SSL_CTX_new)(const void *);
    long (*SSL_CTX_ctrl)(void *, int, long, void *);
    void (*SSL_CTX_set_verify)(void *, int, void *);
    int (*SSL_CTX_load_verify_locations)(void *, const char *, const char *);
    void *(*SSL_new)(void *);
    void (*SSL_free)(void *);
    int (*SSL_set_fd)(void *, int);
    long (*SSL_ctrl)(void *, int, long, void *);
    int (*SSL_set1_host)(void *, const char *);
    void *(*SSL_get0_param)(void *);
    int (*X509_VERIFY_PARAM_set1_ip_asc)(void *, const char *);
    int (*SSL_connect)(void *);
    int (*SSL_read)(void *, void *, int);
    int (*SSL_write)(void *, const void *, int);
    int (*SSL_get_error)(const void *, int);
    long (*SSL_get_verify_result)(const void *);
    const char *(*X509_verify_cert_error_string)(long);
    unsigned long (*ERR_get_error)();
    void (*ERR_error_string_n)(unsigned long, char *, size_t);
    void (*ERR_clear_error)();
};

#ifdef __APPLE__
std::string loaded_libssl_path() {
    for (uint32_t i = 0, n = _dyld_image_count(); i < n; ++i) {
        const char *name = _dyld_get_image_name(i);
        // The first match wins; the leading slash ties it to the start of a file name, as in
        // /usr/lib/libssl.3.dylib.
        if (name != nullptr && std::strstr(name, "/libssl.") != nullptr) {
            return name;
        }
    }
    return {};
}
#else
int find_libssl(dl_phdr_info *info, size_t, void *data) {
    const char *name = info->dlpi_name;
    if (name != nullptr && std::strstr(name, "/libssl.so") != nullptr) {
        *static_cast<std::string *>(data) = name;
        // A non-zero return ends dl_iterate_phdr(), so the first match is kept.
        return 1;
    }
    return 0;
}

std::string loaded_libssl_path() {
    std::string path;
    dl_iterate_phdr(find_libssl, &path);
    return path;
}
#endif

// F is deduced from the slot, so the cast always takes the type declared in Api.
template <typename F>
bool resolve(void *lib, const char *name, F &slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

const Api *load_api() {
    std::string path = loaded_libssl_path();
    if (path.empty()) {
        return nullptr;
    }
    // RTLD_NOLOAD only returns a handle to a library that is already resident; it never brings in
    // a second copy. The handle stays open, which keeps the resolved pointers valid.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) {
        return nullptr;
    }
    static Api api;
    // The X509 and ERR functions belong to libcrypto, but dlsym() on a handle also searches that
    // library's dependencies. One missing symbol makes the whole table unusable, so no caller has
    // to test single entries.
    bool ok = resolve(lib, "TLS_client_method", api.TLS_client_method) &&
              resolve(lib, "SSL_CTX_new", api.SSL_CTX_new) &&
              resolve(lib, "SSL_CTX_ctrl", api.SSL_CTX_ctrl) &&
              resolve(lib, "SSL_CTX_set_verify", api.SSL_CTX_set_verify) &&
              resolve(lib, "SSL_CTX_load_verify_locations", api.SSL_CTX_load_verify_locations) &&
              resolve(lib, "SSL_new", api.SSL_new) && resolve(lib, "SSL_free", api.SSL_free) &&
              resolve(lib, "SSL_set_fd", api.SSL_set_fd) &&
              resolve(lib, "SSL_ctrl", api.SSL_ctrl) &&
              resolve(lib, "SSL_set1_host", api.SSL_set1_host) &&
              resolve(lib, "SSL_get0_param", api.SSL_get0_param) &&
              resolve(lib, "X509_VERIFY_PARAM_set1_ip_asc", api.X509_VERIFY_PARAM_set1_ip_asc) &&
              resolve(lib, "SSL_connect", api.SSL_connect) &&
              resolve(lib, "SSL_read", api.SSL_read) && resolve(lib, "SSL_write", api.SSL_write) &&
              resolve(lib, "SSL_get_error", api.SSL_get_error) &&
              resolve(lib, "SSL_get_verify_result", api.SSL_get_verify_result) &&
              resolve(lib, "X509_verify_cert_error_string", api.X509_verify_cert_error_string) &&
              resolve(lib, "ERR_get_error", api.ERR_get_error) &&
              resolve(lib, "ERR_error_string_n", api.ERR_error_string_n) &&
              resolve(lib, "ERR_clear_error", api.ERR_clear_error);
    return ok ? &api : nullptr;
}

// The first call settles the answer for the life of the process, a null one included, so libssl
// has to be loaded by then.
const Api *api() {
    static const Api *loaded = load_api();
    return loaded;
}

// One context per trust store, kept for the life of the process.
void *context_for(const Trust &trust) {
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, void *> contexts;
    // Held while the context is built, so two threads asking for the same store do not both create
    // one.
    std::lock_guard<std::mutex> guard(lock);
    auto key = std::make_pair(trust.ca_file, trust.ca_dir);
    auto found = contexts.find(key);
    if (found != contexts.end()) {
        return found->second;
    }
    const Api &a = *api();
    void *ctx = a.SSL_CTX_new(a.TLS_client_method());
    if (ctx == nullptr) {
        throw std::runtime_error("could not create a TLS context");
    }
    a.SSL_CTX_ctrl(ctx, ctrl_set_min_proto_version, tls1_2_version, nullptr);
    // With these modes SSL_write() may report part of the data as written, and a write that has to
    // be repeated may pass a buffer at another address.
    a.SSL_CTX_ctrl(ctx, ctrl_mode, mode_partial_write_moving_buffer, nullptr);
    // With this flag a client handshake fails when the server's certificate does not verify; with
    // no callback, OpenSSL's own verdict stands.
    a.SSL_CTX_set_verify(ctx, verify_peer, nullptr);
    const char *file = trust.ca_file.empty() ? nullptr : trust.ca_file.c_str();
    // The file wins when both are set. With neither, no authorities are loaded and OpenSSL has
    // none to check against.
    const char *dir = file == nullptr && !trust.ca_dir.empty() ? trust.ca_dir.c_str() : nullptr;
    if ((file != nullptr || dir != nullptr) &&
        a.SSL_CTX_load_verify_locations(ctx, file, dir) != 1) {
        throw std::runtime_error("could not load the certificate authorities");
    }
    // Stored only once fully configured, so later callers get it with its checks and authorities
    // in place.
    contexts.emplace(key, ctx);
    return ctx;
}

std::string last_error(void *ssl) {
    const Api &a = *api();
    // The verify result comes first because it says what was wrong with the certificate, where the
    // error queue only has a general failure. 0 means that no verification error was recorded.
    long verify = a.SSL_get_verify_result(ssl);
    if (verify != 0) {
        return std::string("certificate verify failed: ") + a.X509_verify_cert_error_string(verify);
    }
    // Takes the oldest entry of this thread's queue. It belongs to the failed call because each
    // caller clears the queue beforehand.
    unsigned long code = a.ERR_get_error();
    if (code == 0) {
        return "TLS connection failed";
    }
    char text[256];
    a.ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool is_ip_literal(const std::string &host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

} // namespace

bool available() { return api() != nullptr; }

Session::~Session() {
    if (ssl_ != nullptr) {
        api()->SSL_free(ssl_);
    }
}

// Call it once per session: it creates ssl_, which read() and write() use unchecked. The checks on
// the peer's name are set before the first SSL_connect(), since they are applied during the
// handshake.
void Session::handshake(int fd, const std::string &host, const Trust &trust, double timeout,
                        const std::atomic<bool> &stop) {
    const Api &a = *api();
    ssl_ = a.SSL_new(context_for(trust));
    if (ssl_ == nullptr || a.SSL_set_fd(ssl_, fd) != 1) {
        throw std::runtime_error("could not create a TLS session");
    }
    // An address is matched against the certificate's IP entries, and no server name is sent, as
    // that extension carries only DNS names.
    if (is_ip_literal(host)) {
        a.X509_VERIFY_PARAM_set1_ip_asc(a.SSL_get0_param(ssl_), host.c_str());
    } else {
        // Tells the server which host is wanted, so it can pick the certificate; the next call
        // makes OpenSSL check that certificate against the same name.
        a.SSL_ctrl(ssl_, ctrl_set_tlsext_hostname, 0, const_cast<char *>(host.c_str()));
        a.SSL_set1_host(ssl_, host.c_str());
    }
    for (;;) {
        // SSL_get_error() also looks at this thread's error queue, so an entry left by earlier
        // work could turn a plain "wait for the socket" into a failure.
        a.ERR_clear_error();
        int r = a.SSL_connect(ssl_);
        if (r == 1) {
            return;
        }
        int e = a.SSL_get_error(ssl_, r);
        if (e == error_want_read || e == error_want_write) {
            // The handshake sends and receives in turn, so the direction to wait for is taken from
            // each result.
            net::wait(fd, e == error_want_write, timeout, stop);
            continue;
        }
        throw std::runtime_error(last_error(ssl_));
    }
}

long Session::read(char *buf, long size, bool &want_write) {
    const Api &a = *api();
    a.ERR_clear_error();
    // SSL_read() takes an int, so a larger size is cut to INT_MAX and the caller gets a short
    // read.
    int r = a.SSL_read(ssl_, buf, static_cast<int>(size > INT_MAX ? INT_MAX : size));
    if (r > 0) {
        return r;
    }
    int e = a.SSL_get_error(ssl_, r);
    if (e == error_want_read || e == error_want_write) {
        // Reading can need the socket to be writable, as when TLS has to answer a protocol message
        // first. want_write is set only when -1 is returned.
        want_write = e == error_want_write;
        return -1;
    }
    // The peer closed the TLS session properly. A connection cut without that notice ends in the
    // exception below, so a truncated stream is not taken for a complete one.
    if (e == error_zero_return) {
        return 0;
    }
    throw std::runtime_error(e == error_ssl ? last_error(ssl_) : "TLS connection broken");
}

// May take fewer bytes than given: of 40000, a return of 16384 leaves the caller to send the other
// 23616. Unlike read(), it has no orderly end, so a closed session throws.
long Session::write(const char *buf, long size, bool &want_write) {
    const Api &a = *api();
    a.ERR_clear_error();
    int r = a.SSL_write(ssl_, buf, static_cast<int>(size > INT_MAX ? INT_MAX : size));
    if (r > 0) {
        return r;
    }
    int e = a.SSL_get_error(ssl_, r);
    if (e == error_want_read || e == error_want_write) {
        want_write = e == error_want_write;
        return -1;
    }
    throw std::runtime_error(e == error_ssl ? last_error(ssl_) : "TLS connection broken");
}

} // namespace zimra_http::tls

#else

namespace zimra_http::tls {
// Session has no definitions in this branch, so code built for Windows must not use it.
bool available() { return false; }
} // namespace zimra_http::tls

#endif

#include "transfer.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "net.hpp"

namespace zimra_http {

namespace {

constexpr std::size_t buffer_size = 1 << 20;
constexpr std::size_t max_head_size = 64 * 1024;
constexpr std::size_t max_chunk_line = 8 * 1024;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

std::runtime_error system_failure(const char *what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

// Receive buffer, left uninitialised: a small file touches few of its pages.
class Buffer {
public:
    explicit Buffer(std::size_t size) : data_(new char[size]), size_(size) {}
    char *data() { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

// One connection, plain or TLS, over a non-blocking socket. Connections
// outlive transfers in the keep-alive pool, so each call is given the
// transfer's time limit and stop flag.
class Connection {
public:
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        tls_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    void open(const Target &target, const tls::Trust &trust, double timeout,
              const std::atomic<bool> &stop) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        std::string port = std::to_string(target.port);
        int r = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
        if (r != 0) {
            throw std::runtime_error(std::string("name resolution failed: ") + gai_strerror(r));
        }
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
        std::string failure = "connection failed";
        for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
            if (stop.load()) {
                throw net::Stopped{};
            }
            try {
                connect_to(a, timeout, stop);
                break;
            } catch (const net::Stopped &) {
                throw;
            } catch (const std::exception &e) {
                failure = e.what();
            }
        }
        if (fd_ < 0) {
            throw std::runtime_error(failure);
        }
        if (target.tls) {
            tls_ = std::make_unique<tls::Session>();
            tls_->handshake(fd_, target.host, trust, timeout, stop);
        }
    }

    // An idle connection that the server closed (or that has stray bytes
    // waiting) is readable; a usable one is not.
    bool idle_and_usable() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    void write_all(const char *data, std::size_t size, double timeout,
                   const std::atomic<bool> &stop) {
        while (size > 0) {
            bool want_write = true;
            long n;
            if (tls_) {
                n = tls_->write(data, static_cast<long>(size), want_write);
            } else {
                n = ::send(fd_, data, size, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        throw system_failure("send failed");
                    }
                    n = -1;
                }
            }
            if (n < 0) {
                net::wait(fd_, want_write, timeout, stop);
                continue;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    // Reads what is available, waiting only for the first bytes. Returns 0 at
    // the end of the stream.
    std::size_t read_some(char *buf, std::size_t capacity, double timeout,
                          const std::atomic<bool> &stop) {
        std::size_t total = 0;
        while (total < capacity) {
            bool want_write = false;
            long n;
            if (tls_) {
                n = tls_->read(buf + total, static_cast<long>(capacity - total), want_write);
            } else {
                n = ::recv(fd_, buf + total, capacity - total, 0);
                if (n < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        throw system_failure("receive failed");
                    }
                    n = -1;
                }
            }
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0 || total > 0) {
                break;
            }
            net::wait(fd_, want_write, timeout, stop);
        }
        return total;
    }

private:
    void connect_to(addrinfo *a, double timeout, const std::atomic<bool> &stop) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            throw system_failure("socket failed");
        }
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        try {
            if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    throw system_failure("connection failed");
                }
                net::wait(fd, true, timeout, stop);
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    errno = error;
                    throw system_failure("connection failed");
                }
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        fd_ = fd;
    }

    int fd_ = -1;
    std::unique_ptr<tls::Session> tls_;
};

namespace {

// Idle keep-alive connections shared by all transfers of the process, as an
// HTTP client's pool would keep them. Holds no Python object.
class ConnectionPool {
public:
    static ConnectionPool &instance() {
        static ConnectionPool pool;
        return pool;
    }

    std::unique_ptr<Connection> take(const std::string &key) {
        std::lock_guard<std::mutex> guard(mutex_);
        double now = now_seconds();
        std::unique_ptr<Connection> found;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->since > keepalive_expiry) {
                it = idle_.erase(it);
            } else if (!found && it->key == key) {
                found = std::move(it->connection);
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        if (found && !found->idle_and_usable()) {
            found.reset();
        }
        return found;
    }

    void give(std::string key, std::unique_ptr<Connection> connection) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (idle_.size() >= max_idle) {
            idle_.erase(idle_.begin());
        }
        idle_.push_back(Idle{std::move(key), std::move(connection), now_seconds()});
    }

private:
    static constexpr double keepalive_expiry = 5;
    static constexpr std::size_t max_idle = 32;
    struct Idle {
        std::string key;
        std::unique_ptr<Connection> connection;
        double since;
    };
    std::mutex mutex_;
    std::vector<Idle> idle_;
};

std::string pool_key(const TransferSettings &settings) {
    const Target &t = settings.target;
    std::string key = (t.tls ? "https://" : "http://") + t.host + ":" + std::to_string(t.port);
    if (t.tls) {
        key += "|" + settings.trust.ca_file + "|" + settings.trust.ca_dir;
    }
    return key;
}

} // namespace

namespace {

// Decodes "Transfer-Encoding: chunked", handing out the data in place.
class ChunkedDecoder {
public:
    bool done() const { return state_ == State::Done; }

    // Returns how many bytes belonged to the body.
    template <typename Emit>
    std::size_t feed(const char *data, std::size_t size, Emit &&emit) {
        std::size_t at = 0;
        while (at < size && state_ != State::Done) {
            if (state_ == State::Data) {
                std::size_t take = static_cast<std::size_t>(
                    std::min<unsigned long long>(left_, size - at));
                emit(data + at, take);
                at += take;
                left_ -= take;
                if (left_ == 0) {
                    state_ = State::DataEnd;
                }
                continue;
            }
            // Line-oriented states: size line, the CRLF after data, trailers.
            const char *end = static_cast<const char *>(std::memchr(data + at, '\n', size - at));
            std::size_t take = end ? static_cast<std::size_t>(end - (data + at)) + 1 : size - at;
            line_.append(data + at, take);
            at += take;
            if (line_.size() > max_chunk_line) {
                throw std::runtime_error("malformed chunked body");
            }
            if (end == nullptr) {
                break;
            }
            std::string_view line = trim(std::string_view(line_).substr(0, line_.size() - 1));
            if (state_ == State::Size) {
                line = line.substr(0, line.find(';'));
                line = trim(line);
                unsigned long long value = 0;
                auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
                if (ec != std::errc() || p != line.data() + line.size() || line.empty()) {
                    throw std::runtime_error("malformed chunked body");
                }
                left_ = value;
                state_ = value == 0 ? State::Trailer : State::Data;
            } else if (state_ == State::DataEnd) {
                if (!line.empty()) {
                    throw std::runtime_error("malformed chunked body");
                }
                state_ = State::Size;
            } else if (line.empty()) { // end of trailers
                state_ = State::Done;
            }
            line_.clear();
        }
        return at;
    }

private:
    enum class State { Size, Data, DataEnd, Trailer, Done };
    State state_ = State::Size;
    unsigned long long left_ = 0;
    std::string line_;
};

// Parses one response head; returns false while it is incomplete.
bool parse_head(const char *data, std::size_t size, ResponseHead &head, std::size_t &length) {
    std::string_view text(data, size);
    std::size_t end = text.find("\r\n\r\n");
    std::size_t sep = 4;
    if (end == std::string_view::npos) {
        end = text.find("\n\n");
        sep = 2;
    }
    if (end == std::string_view::npos) {
        if (size > max_head_size) {
            throw std::runtime_error("response head too large");
        }
        return false;
    }
    length = end + sep;
    std::string_view block = text.substr(0, end);
    std::size_t line_end = block.find('\n');
    std::string_view status_line = trim(block.substr(0, line_end));
    if (status_line.substr(0, 5) != "HTTP/") {
        throw std::runtime_error("malformed response");
    }
    std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos || status_line.size() < space + 4) {
        throw std::runtime_error("malformed response");
    }
    int status = 0;
    auto code = status_line.substr(space + 1, 3);
    auto [p, ec] = std::from_chars(code.data(), code.data() + 3, status);
    if (ec != std::errc() || p != code.data() + 3) {
        throw std::runtime_error("malformed response");
    }
    head.status = status;
    head.http11 = status_line.substr(0, space) == "HTTP/1.1";
    head.headers.clear();
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 1;
        line_end = block.find('\n', start);
        std::string_view line = block.substr(start, line_end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : line_end - start);
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            throw std::runtime_error("malformed response header");
        }
        head.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

bool parse_length(const std::string &text, unsigned long long &value) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

} // namespace

const std::string *ResponseHead::get(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

std::shared_ptr<Transfer> Transfer::start(TransferSettings settings) {
    auto transfer = std::make_shared<Transfer>(std::move(settings));
    std::thread([transfer] { transfer->run(); }).detach();
    return transfer;
}

Transfer::State Transfer::state() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return state_;
}

std::string Transfer::error() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return error_;
}

void Transfer::accept(int file_fd, long long base, long long total) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_.load()) {
        ::close(file_fd);
        return;
    }
    file_fd_ = file_fd;
    written_.store(base, std::memory_order_release);
    total_ = total;
    last_record_bytes_ = base;
    accepted_ = true;
    state_ = State::Streaming;
    decided_.notify_all();
}

void Transfer::stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_.store(true);
    decided_.notify_all();
}

std::optional<ProgressRecord> Transfer::take_record() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(record_, std::nullopt);
}

void Transfer::wake_locked() {
    if (!stopped_.load() && settings_.wake_fd >= 0) {
        char byte = 1;
        // A full pipe already holds a wake-up: nothing is lost.
        [[maybe_unused]] auto ignored = ::write(settings_.wake_fd, &byte, 1);
    }
}

void Transfer::wake() {
    std::lock_guard<std::mutex> guard(mutex_);
    wake_locked();
}

void Transfer::write_chunk(const char *data, std::size_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_.load()) {
        throw net::Stopped{};
    }
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(file_fd_, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw system_failure("file write failed");
        }
        done += static_cast<std::size_t>(n);
    }
    written_.fetch_add(static_cast<long long>(size), std::memory_order_acq_rel);
}

// Progress after each written chunk: a record at most once per interval
// (its rate counts the bytes since the previous record, per interval), and
// a wake-up for the owner's bar.
void Transfer::after_chunk() {
    double now = now_seconds();
    bool due = false;
    if (settings_.record_interval > 0 && now - last_record_time_ >= settings_.record_interval) {
        long long bytes = written();
        ProgressRecord record;
        record.total = total_;
        record.downloaded = bytes;
        record.bytes_per_second =
            static_cast<long long>((bytes - last_record_bytes_) / settings_.record_interval);
        last_record_time_ = now;
        last_record_bytes_ = bytes;
        std::lock_guard<std::mutex> guard(mutex_);
        record_ = record;
        due = true;
    }
    if (settings_.wake_interval > 0 && now - last_wake_time_ >= settings_.wake_interval) {
        due = true;
    }
    if (due) {
        last_wake_time_ = now;
        wake();
    }
}

bool Transfer::stream_body(Connection &conn, Buffer &buffer, std::size_t have) {
    const std::string *encoding = head_.get("transfer-encoding");
    const std::string *length_text = head_.get("content-length");
    const std::string *connection = head_.get("connection");
    bool no_body = head_.status == 204 || head_.status == 304 || head_.status < 200;
    bool chunked = encoding != nullptr && lower(*encoding).find("chunked") != std::string::npos;
    unsigned long long remaining = 0;
    bool by_length = !chunked && length_text != nullptr;
    if (by_length && !parse_length(*length_text, remaining)) {
        throw std::runtime_error("invalid content-length");
    }
    // Whether the connection can carry another request once the body is read.
    bool reusable = head_.http11 && (chunked || by_length || no_body) &&
                    (connection == nullptr || lower(*connection).find("close") == std::string::npos);
    if (no_body) {
        return reusable && have == 0;
    }
    ChunkedDecoder decoder;
    auto emit = [&](const char *data, std::size_t size) {
        if (size > 0) {
            write_chunk(data, size);
            after_chunk();
        }
    };
    for (;;) {
        if (have > 0) {
            if (chunked) {
                std::size_t used = decoder.feed(buffer.data(), have, emit);
                if (decoder.done()) {
                    return reusable && used == have;
                }
            } else if (by_length) {
                std::size_t take =
                    static_cast<std::size_t>(std::min<unsigned long long>(remaining, have));
                emit(buffer.data(), take);
                remaining -= take;
                if (remaining == 0) {
                    return reusable && take == have;
                }
            } else {
                emit(buffer.data(), have);
            }
        } else if (by_length && remaining == 0) {
            return reusable;
        }
        have = conn.read_some(buffer.data(), buffer.size(), settings_.timeout, stopped_);
        if (have == 0) {
            if (by_length || chunked) {
                throw std::runtime_error("connection closed before the end of the body");
            }
            return false;
        }
    }
}

void Transfer::run() {
    try {
        const Target &target = settings_.target;
        std::string request = "GET " + target.request_target + " HTTP/1.1\r\nHost: " +
                              target.host_header +
                              "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nUser-Agent: " +
                              settings_.user_agent + "\r\n";
        for (const auto &[name, value] : settings_.headers) {
            request += name + ": " + value + "\r\n";
        }
        request += "\r\n";

        std::string key = pool_key(settings_);
        std::unique_ptr<Connection> conn;
        Buffer buffer(buffer_size);
        std::size_t have = 0;
        ResponseHead head;
        for (;;) {
            conn = ConnectionPool::instance().take(key);
            bool reused = conn != nullptr;
            if (!reused) {
                conn = std::make_unique<Connection>();
                conn->open(target, settings_.trust, settings_.timeout, stopped_);
            }
            try {
                conn->write_all(request.data(), request.size(), settings_.timeout, stopped_);
                have = 0;
                for (;;) {
                    std::size_t head_length = 0;
                    if (have > 0 && parse_head(buffer.data(), have, head, head_length)) {
                        std::memmove(buffer.data(), buffer.data() + head_length, have - head_length);
                        have -= head_length;
                        if (head.status >= 100 && head.status < 200) {
                            continue; // interim response: the real one follows
                        }
                        break;
                    }
                    if (have >= max_head_size + 4) {
                        throw std::runtime_error("response head too large");
                    }
                    std::size_t n = conn->read_some(buffer.data() + have, buffer.size() - have,
                                                    settings_.timeout, stopped_);
                    if (n == 0) {
                        throw std::runtime_error("connection closed before the response");
                    }
                    have += n;
                }
                break;
            } catch (const std::runtime_error &) {
                // A kept-alive connection the server dropped meanwhile: the
                // request never reached it, so it is sent again on a new one.
                if (reused && have == 0) {
                    continue;
                }
                throw;
            }
        }

        {
            std::unique_lock<std::mutex> lock(mutex_);
            head_ = std::move(head);
            state_ = State::HeadReady;
            double now = now_seconds();
            last_record_time_ = now;
            last_wake_time_ = now;
            wake_locked();
            decided_.wait(lock, [this] { return accepted_ || stopped_.load(); });
            if (stopped_.load()) {
                throw net::Stopped{};
            }
        }

        bool reusable = stream_body(*conn, buffer, have);

        {
            std::lock_guard<std::mutex> guard(mutex_);
            ::close(std::exchange(file_fd_, -1));
            state_ = State::Done;
            wake_locked();
        }
        if (reusable) {
            ConnectionPool::instance().give(key, std::move(conn));
        }
    } catch (const net::Stopped &) {
    } catch (const std::exception &e) {
        std::lock_guard<std::mutex> guard(mutex_);
        state_ = State::Failed;
        error_ = e.what();
        wake_locked();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (file_fd_ >= 0) {
        ::close(std::exchange(file_fd_, -1));
    }
}

} // namespace zimra_http

#endif

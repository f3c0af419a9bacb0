#include "transfer.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "net.hpp"

// macOS has neither flag; Python ignores SIGPIPE there as here.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace zimra_http {

namespace {

constexpr std::size_t buffer_size = 1 << 20;
constexpr std::size_t max_head_size = 64 * 1024;
constexpr std::size_t max_chunk_line = 8 * 1024;
constexpr double keepalive_expiry = 5;
constexpr std::size_t max_idle_connections = 32;

std::runtime_error system_failure(const char *what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// One non-blocking socket call: the byte count, or -1 when the socket is not
// ready; interrupted calls are repeated, other failures thrown.
template <typename Call>
long nonblocking_io(Call &&call, const char *what) {
    for (;;) {
        long n = call();
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return -1;
        }
        throw system_failure(what);
    }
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

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int open_for_writing(const std::string &path, bool append) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        throw system_failure("could not open the file");
    }
    return fd;
}

std::string request_text(const Target &target, const std::string &user_agent,
                         const std::vector<std::pair<std::string, std::string>> &headers) {
    std::string request = "GET " + target.request_target + " HTTP/1.1\r\nHost: " +
                          target.host_header +
                          "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nUser-Agent: " +
                          user_agent + "\r\n";
    for (const auto &[name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    return request + "\r\n";
}

// --- connections ----------------------------------------------------------------

Connection::~Connection() {
    tls_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Connection::open(const Target &target, const tls::Trust &trust, double timeout,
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

void Connection::connect_to(addrinfo *a, double timeout, const std::atomic<bool> &stop) {
    int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
        throw system_failure("socket failed");
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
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

long Connection::try_read(char *buf, std::size_t size, bool &want_write) {
    want_write = false;
    if (tls_) {
        return tls_->read(buf, static_cast<long>(size), want_write);
    }
    return nonblocking_io([&] { return ::recv(fd_, buf, size, 0); }, "receive failed");
}

long Connection::try_write(const char *buf, std::size_t size, bool &want_write) {
    want_write = true;
    if (tls_) {
        return tls_->write(buf, static_cast<long>(size), want_write);
    }
    return nonblocking_io([&] { return ::send(fd_, buf, size, MSG_NOSIGNAL); }, "send failed");
}

void Connection::write_all(const char *data, std::size_t size, double timeout,
                           const std::atomic<bool> &stop) {
    while (size > 0) {
        bool want_write = true;
        long n = try_write(data, size, want_write);
        if (n < 0) {
            net::wait(fd_, want_write, timeout, stop);
            continue;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t Connection::read_some(char *buf, std::size_t capacity, double timeout,
                                  const std::atomic<bool> &stop) {
    std::size_t total = 0;
    while (total < capacity) {
        bool want_write = false;
        long n = try_read(buf + total, capacity - total, want_write);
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

bool Connection::idle_and_usable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

ConnectionPool &ConnectionPool::instance() {
    // Never destroyed: threads may still hand connections back at exit.
    static ConnectionPool *pool = new ConnectionPool;
    return *pool;
}

std::string ConnectionPool::key(const Target &t, const tls::Trust &trust) {
    std::string key = (t.tls ? "https://" : "http://") + t.host + ":" + std::to_string(t.port);
    if (t.tls) {
        key += "|" + trust.ca_file + "|" + trust.ca_dir;
    }
    return key;
}

std::unique_ptr<Connection> ConnectionPool::take(const std::string &key) {
    std::unique_ptr<Connection> found;
    std::vector<std::unique_ptr<Connection>> expired; // closed outside the lock
    {
        std::lock_guard<std::mutex> guard(mutex_);
        double now = now_seconds();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->since > keepalive_expiry) {
                expired.push_back(std::move(it->connection));
                it = idle_.erase(it);
            } else if (!found && it->key == key) {
                found = std::move(it->connection);
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (found && !found->idle_and_usable()) {
        found.reset();
    }
    return found;
}

void ConnectionPool::give(std::string key, std::unique_ptr<Connection> connection) {
    std::unique_ptr<Connection> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    if (idle_.size() >= max_idle_connections) {
        dropped = std::move(idle_.front().connection);
        idle_.erase(idle_.begin());
    }
    idle_.push_back(Idle{std::move(key), std::move(connection), now_seconds()});
}

// --- reading a response ---------------------------------------------------------

std::size_t ResponseReader::feed_head(const char *data, std::size_t size) {
    std::size_t used = 0;
    while (!head_done_ && used < size) {
        // A head that arrives whole is parsed where it lies; only a partial
        // one is kept, and never more than a head may hold.
        std::size_t before = head_buffer_.size();
        std::size_t take = std::min(size - used, max_head_size + 4 - before);
        std::string_view view;
        if (before == 0) {
            view = std::string_view(data + used, take);
        } else {
            head_buffer_.append(data + used, take);
            view = head_buffer_;
        }
        std::size_t from = before >= 3 ? before - 3 : 0;
        std::size_t crlf = view.find("\r\n\r\n", from);
        std::size_t lf = view.substr(0, crlf).find("\n\n", from);
        std::size_t end = std::min(crlf, lf);
        if (end == std::string_view::npos) {
            if (before == 0) {
                head_buffer_.assign(view);
            }
            if (head_buffer_.size() >= max_head_size + 4) {
                throw std::runtime_error("response head too large");
            }
            used += take;
            break;
        }
        std::size_t length = end + (end == crlf ? 4 : 2);
        used += length - before;
        std::string_view block = view.substr(0, end);

        std::size_t line_end = block.find('\n');
        std::string_view status_line = trim(block.substr(0, line_end));
        std::size_t space = status_line.find(' ');
        int status = 0;
        if (status_line.substr(0, 5) != "HTTP/" || space == std::string_view::npos ||
            status_line.size() < space + 4) {
            throw std::runtime_error("malformed response");
        }
        auto code = status_line.substr(space + 1, 3);
        auto [p, ec] = std::from_chars(code.data(), code.data() + 3, status);
        if (ec != std::errc() || p != code.data() + 3) {
            throw std::runtime_error("malformed response");
        }
        head_.status = status;
        head_.http11 = status_line.substr(0, space) == "HTTP/1.1";
        head_.headers.clear();
        while (line_end != std::string_view::npos) {
            std::size_t start = line_end + 1;
            line_end = block.find('\n', start);
            std::string_view line = trim(block.substr(
                start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start));
            if (line.empty()) {
                continue;
            }
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                throw std::runtime_error("malformed response header");
            }
            head_.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
        }
        head_buffer_.clear();
        // An interim response (100 Continue, 103 Early Hints): the real one follows.
        head_done_ = status >= 200;
    }
    return used;
}

void ResponseReader::start_body() {
    const std::string *encoding = head_.get("transfer-encoding");
    const std::string *length = head_.get("content-length");
    const std::string *connection = head_.get("connection");
    if (head_.status == 204 || head_.status == 304) {
        framing_ = Framing::None;
    } else if (encoding != nullptr && lower(*encoding).find("chunked") != std::string::npos) {
        framing_ = Framing::Chunked;
    } else if (length != nullptr) {
        if (!parse_decimal(*length, remaining_)) {
            throw std::runtime_error("invalid content-length");
        }
        framing_ = Framing::Length;
    } else {
        framing_ = Framing::Close;
    }
    body_done_ = framing_ == Framing::None || (framing_ == Framing::Length && remaining_ == 0);
    reusable_ = head_.http11 && framing_ != Framing::Close &&
                (connection == nullptr || lower(*connection).find("close") == std::string::npos);
}

std::size_t ResponseReader::feed_chunk_line(const char *data, std::size_t size) {
    const char *newline = static_cast<const char *>(std::memchr(data, '\n', size));
    std::size_t take = newline ? static_cast<std::size_t>(newline - data) + 1 : size;
    line_.append(data, take);
    if (line_.size() > max_chunk_line) {
        throw std::runtime_error("malformed chunked body");
    }
    if (newline == nullptr) {
        return take;
    }
    std::string_view line = trim(std::string_view(line_).substr(0, line_.size() - 1));
    if (chunk_ == Chunk::Size) {
        line = trim(line.substr(0, line.find(';')));
        unsigned long long value = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
        if (line.empty() || ec != std::errc() || p != line.data() + line.size()) {
            throw std::runtime_error("malformed chunked body");
        }
        remaining_ = value;
        chunk_ = value == 0 ? Chunk::Trailer : Chunk::Data;
    } else if (chunk_ == Chunk::DataEnd) {
        if (!line.empty()) {
            throw std::runtime_error("malformed chunked body");
        }
        chunk_ = Chunk::Size;
    } else if (line.empty()) { // the blank line after the trailers
        body_done_ = true;
    }
    line_.clear();
    return take;
}

void ResponseReader::end_of_stream() {
    if (framing_ == Framing::Close) {
        body_done_ = true;
    } else if (!body_done_) {
        throw std::runtime_error("connection closed before the end of the body");
    }
}

std::optional<ProgressRecord> RecordClock::after_chunk(long long written, long long total, double now) {
    if (interval <= 0 || now - last_time < interval) {
        return std::nullopt;
    }
    ProgressRecord record;
    record.total = total;
    record.downloaded = written;
    record.bytes_per_second = static_cast<long long>((written - last_bytes) / interval);
    last_time = now;
    last_bytes = written;
    return record;
}

// --- transfers on a thread ------------------------------------------------------

std::shared_ptr<Transfer> Transfer::start(TransferSettings settings, AttemptPlan plan) {
    auto transfer = std::make_shared<Transfer>(std::move(settings), std::move(plan));
    std::thread([transfer] { transfer->run(); }).detach();
    return transfer;
}

std::shared_ptr<Transfer> Transfer::continue_body(TransferSettings settings,
                                                  std::unique_ptr<Connection> connection,
                                                  ResponseReader reader, int file_fd,
                                                  long long written, long long total,
                                                  RecordClock records) {
    auto transfer = std::make_shared<Transfer>(std::move(settings), AttemptPlan{});
    transfer->connection_ = std::move(connection);
    transfer->reader_ = std::move(reader);
    transfer->verdict_.kind = Verdict::Write;
    transfer->verdict_.required = total;
    transfer->file_fd_ = file_fd;
    transfer->written_.store(written);
    transfer->total_ = total;
    transfer->records_ = records;
    transfer->state_ = State::Streaming;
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

std::optional<ProgressRecord> Transfer::take_record() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(record_, std::nullopt);
}

void Transfer::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopped_.store(true);
    }
    // Waits for a write in progress; later ones see the flag.
    std::lock_guard<std::mutex> guard(write_mutex_);
}

void Transfer::wake_locked() {
    if (!stopped_.load() && settings_.wake_fd >= 0) {
        char byte = 1;
        // A full pipe already holds a wake-up: nothing is lost.
        [[maybe_unused]] auto ignored = ::write(settings_.wake_fd, &byte, 1);
    }
}

void Transfer::finish(State state, std::string error) {
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = state;
    error_ = std::move(error);
    wake_locked();
}

void Transfer::write_chunk(const char *data, std::size_t size) {
    std::lock_guard<std::mutex> guard(write_mutex_);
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

void Transfer::after_chunk() {
    double now = now_seconds();
    auto record = records_.after_chunk(written(), total_, now);
    bool bar_due = settings_.wake_interval > 0 && now - last_wake_time_ >= settings_.wake_interval;
    if (record || bar_due) {
        last_wake_time_ = now;
        std::lock_guard<std::mutex> guard(mutex_);
        if (record) {
            record_ = record;
        }
        wake_locked();
    }
}

// `leftover` body bytes, read with the head, wait at the end of the buffer.
void Transfer::stream(Connection &conn, Buffer &buffer, std::size_t leftover) {
    auto emit = [this](const char *data, std::size_t size) {
        if (size > 0) {
            write_chunk(data, size);
            after_chunk();
        }
    };
    if (leftover > 0) {
        reader_.feed_body(buffer.data() + buffer.size() - leftover, leftover, emit);
    }
    while (!reader_.body_complete()) {
        std::size_t n = conn.read_some(buffer.data(), buffer.size(), settings_.timeout, stopped_);
        if (n == 0) {
            reader_.end_of_stream();
            break;
        }
        reader_.feed_body(buffer.data(), n, emit);
    }
}

void Transfer::run() {
    std::string key = ConnectionPool::key(settings_.target, settings_.trust);
    try {
        Buffer buffer(buffer_size);
        std::size_t leftover = 0; // body bytes read with the head, at the buffer's end
        if (!connection_) {
            std::string request = request_text(settings_.target, settings_.user_agent, settings_.headers);
            for (;;) {
                connection_ = ConnectionPool::instance().take(key);
                bool reused = connection_ != nullptr;
                if (!reused) {
                    connection_ = std::make_unique<Connection>();
                    connection_->open(settings_.target, settings_.trust, settings_.timeout, stopped_);
                }
                bool answered = false;
                try {
                    connection_->write_all(request.data(), request.size(), settings_.timeout, stopped_);
                    reader_ = ResponseReader{};
                    while (!reader_.head_complete()) {
                        std::size_t n = connection_->read_some(buffer.data(), buffer.size(),
                                                               settings_.timeout, stopped_);
                        if (n == 0) {
                            throw std::runtime_error("connection closed before the response");
                        }
                        answered = true;
                        std::size_t used = reader_.feed_head(buffer.data(), n);
                        leftover = n - used;
                        if (leftover > 0) {
                            std::memmove(buffer.data() + buffer.size() - leftover, buffer.data() + used,
                                         leftover);
                        }
                    }
                    break;
                } catch (const std::runtime_error &) {
                    // A kept-alive connection the server closed meanwhile:
                    // the request never got an answer, so it goes again.
                    if (reused && !answered) {
                        continue;
                    }
                    throw;
                }
            }
            const ResponseHead &head = reader_.head();
            if (is_redirect(head)) {
                finish(State::Redirect);
                return;
            }
            if (needs_decoding(head)) {
                finish(State::Unsupported);
                return;
            }
            Verdict verdict = judge(plan_, head);
            if (verdict.kind != Verdict::Write) {
                std::lock_guard<std::mutex> guard(mutex_);
                verdict_ = verdict;
                state_ = State::Judged;
                wake_locked();
                return;
            }
            reader_.start_body();
            int fd = open_for_writing(plan_.path, verdict.append);
            {
                std::lock_guard<std::mutex> write_guard(write_mutex_);
                file_fd_ = fd;
            }
            written_.store(verdict.stored);
            total_ = verdict.required;
            double now = now_seconds();
            records_ = RecordClock{settings_.record_interval, now, verdict.stored};
            last_wake_time_ = now;
            std::lock_guard<std::mutex> guard(mutex_);
            verdict_ = verdict;
            state_ = State::Streaming;
            if (settings_.wake_interval > 0) {
                wake_locked(); // the bar can be drawn
            }
        }

        stream(*connection_, buffer, leftover);

        bool reusable = reader_.reusable();
        {
            std::lock_guard<std::mutex> guard(write_mutex_);
            ::close(std::exchange(file_fd_, -1));
        }
        finish(State::Done);
        if (reusable && !stopped_.load()) {
            ConnectionPool::instance().give(key, std::move(connection_));
        }
    } catch (const net::Stopped &) {
    } catch (const std::exception &e) {
        finish(State::Failed, e.what());
    }
    std::lock_guard<std::mutex> guard(write_mutex_);
    if (file_fd_ >= 0) {
        ::close(std::exchange(file_fd_, -1));
    }
}

} // namespace zimra_http

#endif

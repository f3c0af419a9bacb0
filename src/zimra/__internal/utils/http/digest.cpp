/*
 * Computes MD5 digests through libcrypto, over chunks as they arrive or over a whole file, and
 * brings an expected digest to the same lower-case form so that both compare as plain strings.
 * After construction a libcrypto failure is remembered, not thrown: later updates do nothing and
 * the final text is empty. The file reader turns that empty text into an error number.
 */
#include "digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace zimra_http {

struct Md5::Context {
    EVP_MD_CTX *context = nullptr;
};

Md5::Md5() : context_(std::make_unique<Context>()) {
    context_->context = EVP_MD_CTX_new();
    if (context_->context == nullptr || EVP_DigestInit_ex(context_->context, EVP_md5(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(context_->context);
        throw std::runtime_error("libcrypto cannot compute an MD5 digest");
    }
}

Md5::~Md5() { EVP_MD_CTX_free(context_->context); }

void Md5::update(const char *data, std::size_t size) {
    if (!failed_ && EVP_DigestUpdate(context_->context, data, size) != 1) {
        failed_ = true;
    }
}

std::string Md5::hex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(context_->context, value, &length) != 1) {
        return {}; // no digest: never equal to an expected one
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: byte 0xAF gives "af", and MD5's 16 bytes give 32 characters.
        text += digits[value[i] >> 4];
        text += digits[value[i] & 15];
    }
    return text;
}

FileMd5 file_md5(const std::string &path) {
    FileMd5 digest;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        digest.error_number = errno;
        return digest;
    }
    try {
        Md5 md5;
        constexpr std::size_t buffer_size = 256 * 1024;
        std::unique_ptr<char[]> buffer(new char[buffer_size]);
        for (;;) {
            ssize_t n = ::read(fd, buffer.get(), buffer_size);
            // A signal interrupted the read before any byte came; nothing was hashed, so reading
            // again loses nothing.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                digest.error_number = errno;
                break;
            }
            // Only end of file yields a digest; a failed read leaves it empty.
            if (n == 0) {
                digest.hex = md5.hex();
                break;
            }
            md5.update(buffer.get(), static_cast<std::size_t>(n));
        }
    } catch (std::runtime_error &) {
        digest.error_number = EIO;
    }
    ::close(fd);
    if (digest.hex.empty() && digest.error_number == 0) {
        digest.error_number = EIO; // the digest itself failed
    }
    return digest;
}

std::optional<std::string> md5_text(std::string text) {
    if (text.size() != 32) {
        return std::nullopt;
    }
    for (char &c : text) {
        // The cast matters: a negative char is undefined behaviour for isxdigit and tolower.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace zimra_http

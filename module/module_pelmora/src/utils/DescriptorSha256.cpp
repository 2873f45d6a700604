#include "utils/DescriptorSha256.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace CORVANITE_Module {

namespace {

// Below the C library's mmap threshold, so a small file costs no mapping of its own.
constexpr size_t kChunk = 64 * 1024;

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string DescriptorSha256::ToHex(const unsigned char* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return hex;
}

int DescriptorSha256::Compute(int fd, std::string& out, size_t cap) {
    out.clear();
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) > cap) {
        return -2;
    }
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return -3;
    }
    std::vector<unsigned char> buf(kChunk);
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -3;
        }
        if (n == 0) {
            break;
        }
        // The file may have grown since fstat: the cap holds for what is read.
        total += static_cast<size_t>(n);
        if (total > cap) {
            return -3;
        }
        if (EVP_DigestUpdate(context.get(), buf.data(), static_cast<size_t>(n)) != 1) {
            return -3;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        return -3;
    }
    out = ToHex(digest, size);
    return 0;
}

}  // namespace CORVANITE_Module

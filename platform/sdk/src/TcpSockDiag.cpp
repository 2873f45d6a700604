#include "TcpSockDiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace SDK {
namespace TcpSockDiag {

namespace {

constexpr uint8_t kSynRecv = 3;
constexpr uint8_t kNewSynRecv = 12;  // a request socket: shown as syn_recv in /proc/net/tcp

// The states that /proc/net/tcp can show: 1 (established) .. 11 (closing), and request sockets.
// Asking for every state (~0) also brings the sockets that are only bound, in the kernel's bind
// table but in neither table the text is made from (newer kernels dump them on request), and
// they would count as "close".
constexpr uint32_t kTableStates = ((1u << (ProcText::kTcpStateCount + 1)) - 2) | (1u << kNewSynRecv);

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool CountStates(int family, uint64_t (&counts)[ProcText::kTcpStateCount + 1]) {
    Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (sock.fd < 0) return false;
    // A kernel that does not answer must not hold up the cycle.
    const timeval timeout{2, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof(message));
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = kTableStates;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message))) {
        return false;
    }

    uint64_t found[ProcText::kTcpStateCount + 1] = {};
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
        const ssize_t n = ::recv(sock.fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        const int rc = ParseReply(buf, static_cast<size_t>(n), found);
        if (rc < 0) return false;
        if (rc > 0) {
            std::memcpy(counts, found, sizeof(found));
            return true;
        }
    }
}

int ParseReply(const char* data, size_t size, uint64_t (&found)[ProcText::kTcpStateCount + 1]) {
    // The walk of NLMSG_OK and NLMSG_NEXT, in one unsigned type (the macros compare the unsigned
    // message length with a signed remainder), and with the headers copied out, since a
    // datagram handed in need not be aligned.
    size_t offset = 0;
    while (size - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof(header));
        const size_t length = header.nlmsg_len;
        if (length < sizeof(nlmsghdr) || length > size - offset) break;
        if (header.nlmsg_seq == 1) {
            if (header.nlmsg_type == NLMSG_DONE) return 1;
            if (header.nlmsg_type == NLMSG_ERROR) return -1;
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && length >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                uint8_t state = 0;
                std::memcpy(&state, data + offset + NLMSG_HDRLEN + offsetof(inet_diag_msg, idiag_state), 1);
                if (state == kNewSynRecv) state = kSynRecv;
                if (state >= 1 && state <= ProcText::kTcpStateCount) ++found[state];
            }
        }
        const size_t step = NLMSG_ALIGN(length);
        if (step >= size - offset) break;
        offset += step;
    }
    return 0;
}

}  // namespace TcpSockDiag
}  // namespace SDK

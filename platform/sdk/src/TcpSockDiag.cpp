#include "TcpSockDiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
        int left = static_cast<int>(n);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != 1) continue;
            if (h->nlmsg_type == NLMSG_DONE) {
                std::memcpy(counts, found, sizeof(found));
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            const uint8_t state = diag->idiag_state == kNewSynRecv ? kSynRecv : diag->idiag_state;
            if (state >= 1 && state <= ProcText::kTcpStateCount) ++found[state];
        }
    }
}

}  // namespace TcpSockDiag
}  // namespace SDK

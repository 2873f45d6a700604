#pragma once
// TCP sockets per state from the kernel's socket diagnostics (NETLINK_SOCK_DIAG), the cheap way
// to the figures of /proc/net/tcp and tcp6: producing that text walks the whole connection hash
// table on every read, which costs milliseconds of kernel time even on an idle host.
#include <cstddef>
#include <cstdint>

#include "sdk/ProcTextParse.h"

namespace SDK {
namespace TcpSockDiag {

// counts[s] for the states 1 (established) .. 11 (closing) as /proc/net/tcp numbers them;
// pending connection requests count as syn_recv, as the table shows them; sockets that are only
// bound are left out, as the table never lists them. `family` is AF_INET
// or AF_INET6. False when the kernel does not answer (no netlink, not permitted, an error
// reply); counts are then untouched.
bool CountStates(int family, uint64_t (&counts)[ProcText::kTcpStateCount + 1]);

// One datagram of the kernel's dump reply (any bytes: it is walked within `size` only, at any
// alignment): the sockets it lists for the request of sequence number 1 are added to `found`.
// 1: the dump ended in it; 0: more datagrams follow; -1: an error reply.
int ParseReply(const char* data, size_t size, uint64_t (&found)[ProcText::kTcpStateCount + 1]);

}  // namespace TcpSockDiag
}  // namespace SDK

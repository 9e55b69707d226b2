// Who may use the service: the peer of a connected Unix socket as the kernel reports it, and the
// rule that admits root, the service's own user, members of the service's group and the user of
// an active session on a local seat.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace pelvane::service {

// The process at the other end of a connected Unix socket, as it was when it connected.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;              // primary group
    std::vector<gid_t> groups;  // supplementary groups
};

// Reads the peer of connected Unix socket `socket` from the kernel (SO_PEERCRED and
// SO_PEERGROUPS), never from anything the peer sent. Returns 0 and fills `peer`, or an errno
// value (`peer` then unchanged).
int ReadPeerCredentials(int socket, PeerCredentials& peer);

// Whether `uid` has an active session on a local seat, asked of systemd-logind (sd-login). False
// where there is no logind or no such session.
bool HasActiveLocalSeat(uid_t uid);

// The seat rule as the policy asks it; a test passes its own.
using SeatCheck = std::function<bool(uid_t uid)>;

enum class AccessRule { Root, ServiceUser, Group, Seat, Refused };

struct AccessDecision {
    AccessRule rule = AccessRule::Refused;
    std::string group;  // the service's group, to name it in a refusal
    // For the log and the refusal reply. A refusal's reason names the group, and the first text
    // in single quotes in it is the group's name, so that a client can name the group in its
    // own words and language.
    std::string reason;

    bool Admitted() const { return rule != AccessRule::Refused; }
};

// The service's rule. The group is looked up by name at each judgement (getgrnam_r), so a group
// created or changed while the service runs is seen; a group that does not exist admits nobody.
class AccessPolicy {
public:
    AccessPolicy(std::string groupName, uid_t serviceUser, SeatCheck seatCheck);

    AccessDecision Judge(const PeerCredentials& peer) const;

    // Reads the socket's peer and judges it; a peer whose credentials cannot be read is refused.
    AccessDecision JudgeSocket(int socket, PeerCredentials& peer) const;

    const std::string& GroupName() const { return groupName_; }

private:
    std::string groupName_;
    uid_t serviceUser_;
    SeatCheck seatCheck_;
};

// The group the service is given by default (--group).
inline constexpr const char* kDefaultGroup = "pelvane";

}  // namespace pelvane::service

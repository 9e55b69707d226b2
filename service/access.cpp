// Reading a Unix socket's peer from the kernel and judging it against the service's rule.
#include "access.h"

#include <grp.h>
#include <sys/socket.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace pelvane::service {

namespace {

// getgrnam_r's buffer grows up to this; a group entry larger than 1 MiB is treated as an error.
constexpr std::size_t kMaxGroupEntry = std::size_t{1} << 20;

struct GroupLookup {
    std::optional<gid_t> gid;  // empty when the group does not exist or could not be read
    int error = 0;             // errno of a failed lookup, 0 when it simply does not exist
};

GroupLookup LookUpGroup(const std::string& name) {
    if (name.empty())
        return {};
    std::vector<char> buffer(1024);
    for (;;) {
        group entry{};
        group* found = nullptr;
        int error = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kMaxGroupEntry) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0)
            return {std::nullopt, error};
        if (found == nullptr)
            return {};
        return {found->gr_gid, 0};
    }
}

bool InGroup(const PeerCredentials& peer, gid_t gid) {
    if (peer.gid == gid)
        return true;
    for (gid_t member : peer.groups) {
        if (member == gid)
            return true;
    }
    return false;
}

std::string Quoted(const std::string& group) {
    return "'" + group + "'";
}

}  // namespace

int ReadPeerCredentials(int socket, PeerCredentials& peer) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return errno;
    if (length != sizeof credentials)
        return EPROTO;

    // The kernel says how much room the groups need when the first guess is too small.
    std::vector<gid_t> groups(16);
    for (;;) {
        socklen_t room = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &room) == 0) {
            groups.resize(room / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || room <= groups.size() * sizeof(gid_t))
            return errno;
        groups.resize(room / sizeof(gid_t));
    }

    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    peer.groups = std::move(groups);
    return 0;
}

bool HasActiveLocalSeat(uid_t uid) {
    // Seats are local by nature; a remote (ssh) session has none. Only an active session counts,
    // as for the device access that logind gives the user at the seat.
    return sd_uid_get_seats(uid, 1, nullptr) > 0;
}

AccessPolicy::AccessPolicy(std::string groupName, uid_t serviceUser, SeatCheck seatCheck)
    : groupName_(std::move(groupName)),
      serviceUser_(serviceUser),
      seatCheck_(std::move(seatCheck)) {}

AccessDecision AccessPolicy::Judge(const PeerCredentials& peer) const {
    AccessDecision decision;
    decision.group = groupName_;
    const std::string user = "uid " + std::to_string(peer.uid);
    if (peer.uid == 0) {
        decision.rule = AccessRule::Root;
        decision.reason = user + " admitted as root";
        return decision;
    }
    if (peer.uid == serviceUser_) {
        decision.rule = AccessRule::ServiceUser;
        decision.reason = user + " admitted as the service's own user";
        return decision;
    }
    GroupLookup group = LookUpGroup(groupName_);
    if (group.gid && InGroup(peer, *group.gid)) {
        decision.rule = AccessRule::Group;
        decision.reason = user + " admitted as a member of group " + Quoted(groupName_);
        return decision;
    }
    if (seatCheck_ && seatCheck_(peer.uid)) {
        decision.rule = AccessRule::Seat;
        decision.reason = user + " admitted for its active session on a local seat";
        return decision;
    }
    decision.reason = user + " is not a member of group " + Quoted(groupName_) +
                      " and has no active session on a local seat";
    if (!group.gid) {
        decision.reason +=
            group.error != 0 ? " (group " + Quoted(groupName_) + " could not be read: errno " +
                                   std::to_string(group.error) + ")"
                             : " (group " + Quoted(groupName_) + " does not exist on this machine)";
    }
    return decision;
}

AccessDecision AccessPolicy::JudgeSocket(int socket, PeerCredentials& peer) const {
    int error = ReadPeerCredentials(socket, peer);
    if (error == 0)
        return Judge(peer);
    AccessDecision decision;
    decision.group = groupName_;
    decision.reason = "the credentials of the peer could not be read (errno " +
                      std::to_string(error) + "): only root, members of group " +
                      Quoted(groupName_) + " and the user at a local seat are admitted";
    return decision;
}

}  // namespace pelvane::service

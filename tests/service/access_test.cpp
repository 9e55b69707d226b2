// The service's access rule: the matrix of peers as a table, and peers read from real sockets,
// with real credentials (a child process that drops to another user before it connects).
#include "access.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using pelvane::service::AccessDecision;
using pelvane::service::AccessPolicy;
using pelvane::service::AccessRule;
using pelvane::service::PeerCredentials;

// The four uids differ so that one rule at a time can match a peer. kNobody also serves as the
// primary gid that ConnectAs gives a child that drops root.
constexpr uid_t kServiceUser = 4242;
constexpr uid_t kSeatUser = 1001;
constexpr uid_t kOtherUser = 1002;
constexpr uid_t kNobody = 65534;
constexpr const char* kMissingGroup = "pelvane-test-no-such-group";

// A group every Debian system has, standing for the service's group.
struct ExistingGroup {
    std::string name;
    gid_t gid = 0;
};

// Returns false and leaves `group` untouched when the machine lacks the group; callers then skip
// their test instead of failing it.
bool FindExistingGroup(ExistingGroup& group) {
    // The parameter hides the type of the same name, hence `struct group`. The entry lives in
    // storage the C library reuses, so its name is copied into a std::string below.
    const struct group* entry = getgrnam("daemon");
    if (entry == nullptr)
        return false;
    group = {entry->gr_name, entry->gr_gid};
    return true;
}

// The first text in single quotes, as a client reads the group's name from a refusal.
std::string FirstQuoted(const std::string& text) {
    const std::size_t open = text.find('\'');
    // Without an opening quote, npos is passed on as it is: npos + 1 wraps to 0, and the search
    // would start over from the beginning. For "group 'daemon'" open is 6 and close is 13, which
    // gives substr(7, 6), "daemon".
    const std::size_t close = open == std::string::npos ? open : text.find('\'', open + 1);
    return close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

// The seat rule as a test drives it: only kSeatUser is at a seat.
bool SeatUserOnly(uid_t uid) {
    return uid == kSeatUser;
}

// Whether a row's policy is built on the group found at run time or on kMissingGroup.
enum class GroupOfService { Existing, Missing };

// One peer and the rule that must decide on it. The two membership flags always refer to the
// existing group's gid, even in rows whose policy names the missing one.
struct MatrixCase {
    const char* name;
    uid_t uid;
    bool primaryInGroup;        // the peer's primary group is the service's group
    bool supplementaryInGroup;  // the service's group is among its supplementary groups
    GroupOfService group;
    AccessRule expected;
};

const MatrixCase kMatrix[] = {
    {"root", 0, false, false, GroupOfService::Existing, AccessRule::Root},
    {"root without the group", 0, false, false, GroupOfService::Missing, AccessRule::Root},
    {"service user", kServiceUser, false, false, GroupOfService::Existing, AccessRule::ServiceUser},
    {"member by supplementary group", kOtherUser, false, true, GroupOfService::Existing,
     AccessRule::Group},
    {"member by primary group", kOtherUser, true, false, GroupOfService::Existing,
     AccessRule::Group},
    {"another user", kOtherUser, false, false, GroupOfService::Existing, AccessRule::Refused},
    {"user at a seat", kSeatUser, false, false, GroupOfService::Existing, AccessRule::Seat},
    {"user at a seat, group missing", kSeatUser, false, false, GroupOfService::Missing,
     AccessRule::Seat},
    // A missing group admits nobody through it, whatever gid the peer carries.
    {"group missing", kOtherUser, true, true, GroupOfService::Missing, AccessRule::Refused},
};

TEST(AccessPolicyTest, Matrix) {
    ExistingGroup existing;
    if (!FindExistingGroup(existing))
        GTEST_SKIP() << "no group 'daemon' on this machine";
    for (const MatrixCase& c : kMatrix) {
        SCOPED_TRACE(c.name);
        std::string groupName = c.group == GroupOfService::Existing ? existing.name : kMissingGroup;
        // The policy gets a fixed service user and seat rule, so the result depends neither on who
        // runs the test nor on who is logged in.
        AccessPolicy policy(groupName, kServiceUser, SeatUserOnly);

        PeerCredentials peer;
        peer.pid = 1234;
        peer.uid = c.uid;
        // The offsets keep a non-member's gids away from the service's group and from each other:
        // with gid 1 the primary is 1001 and the supplementary groups are 1002 and 1003.
        peer.gid = c.primaryInGroup ? existing.gid : existing.gid + 1000;
        peer.groups = {existing.gid + 1001, existing.gid + 1002};
        if (c.supplementaryInGroup)
            peer.groups.push_back(existing.gid);

        AccessDecision decision = policy.Judge(peer);
        EXPECT_EQ(decision.rule, c.expected) << decision.reason;
        EXPECT_EQ(decision.Admitted(), c.expected != AccessRule::Refused);
        // The decision names the group on admission too, not just on refusal.
        EXPECT_EQ(decision.group, groupName);
        if (!decision.Admitted()) {
            EXPECT_EQ(FirstQuoted(decision.reason), groupName) << decision.reason;
        }
    }
}

TEST(AccessPolicyTest, RefusalSaysWhetherTheGroupExists) {
    ExistingGroup existing;
    if (!FindExistingGroup(existing))
        GTEST_SKIP() << "no group 'daemon' on this machine";
    // This peer matches no rule under either policy, so both judgements are refusals and only
    // their reasons differ.
    PeerCredentials peer{1234, kOtherUser, existing.gid + 1000, {}};

    AccessDecision missing = AccessPolicy(kMissingGroup, kServiceUser, SeatUserOnly).Judge(peer);
    EXPECT_NE(missing.reason.find("does not exist"), std::string::npos) << missing.reason;
    AccessDecision present = AccessPolicy(existing.name, kServiceUser, SeatUserOnly).Judge(peer);
    EXPECT_EQ(present.reason.find("does not exist"), std::string::npos) << present.reason;
}

TEST(AccessPolicyTest, WithoutASeatRuleNobodyIsAdmittedByIt) {
    // The uid that SeatUserOnly would admit, with a group that does not exist: given a null seat
    // rule, no other rule can let this peer in.
    PeerCredentials peer{1234, kSeatUser, 5000, {}};
    EXPECT_FALSE(AccessPolicy(kMissingGroup, kServiceUser, nullptr).Judge(peer).Admitted());
}

TEST(PeerCredentialsTest, SocketPairCarriesThisProcess) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    PeerCredentials peer;
    // Both ends were made by this process, so the peer seen from either end is the test itself.
    int error = pelvane::service::ReadPeerCredentials(ends[0], peer);
    close(ends[0]);
    close(ends[1]);
    ASSERT_EQ(error, 0) << std::strerror(error);

    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.uid, geteuid());
    EXPECT_EQ(peer.gid, getegid());
    std::vector<gid_t> own(static_cast<std::size_t>(getgroups(0, nullptr)));
    ASSERT_GE(getgroups(static_cast<int>(own.size()), own.data()), 0);
    // Compared as sets, since neither the order nor a repeated gid matters here.
    EXPECT_EQ(std::set<gid_t>(peer.groups.begin(), peer.groups.end()),
              std::set<gid_t>(own.begin(), own.end()));
}

TEST(PeerCredentialsTest, NotASocketIsRefusedNamingTheGroup) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    PeerCredentials peer;
    // A pipe has no peer credentials to read. The failure must still come out as a refusal whose
    // reason quotes the group, as for any other refused peer.
    AccessDecision decision =
        AccessPolicy("pelvane", kServiceUser, SeatUserOnly).JudgeSocket(pipeEnds[0], peer);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    EXPECT_FALSE(decision.Admitted());
    EXPECT_EQ(FirstQuoted(decision.reason), "pelvane") << decision.reason;
}

// A listening socket in the abstract namespace, which needs no file another user could not reach.
class ListeningSocket {
public:
    // On any failure fd_ ends at -1, which the test checks before use. The pid in the name keeps
    // test processes running at the same time apart.
    ListeningSocket() {
        address_.sun_family = AF_UNIX;
        std::string name = "pelvane-access-test-" + std::to_string(getpid());
        std::memcpy(address_.sun_path + 1, name.data(), name.size());
        // sun_path[0] stays zero, which marks the abstract namespace. The length must stop at the
        // last character, because further zero bytes would count as part of the name: for pid 1234
        // the name has 24 characters, and the length is the offset of sun_path + 1 + 24.
        length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && (bind(fd_, Address(), length_) != 0 || listen(fd_, 4) != 0)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ListeningSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor a second time.
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int fd() const { return fd_; }
    const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t Length() const { return length_; }

private:
    sockaddr_un address_{};
    socklen_t length_ = 0;
    int fd_ = -1;
};

// Forks a child that takes `groups` and, unless `uid` is 0, becomes `uid`, then connects and
// waits for the service side to hang up. Exit status 0 means it got that far.
pid_t ConnectAs(const ListeningSocket& listener, uid_t uid, const std::vector<gid_t>& groups) {
    // The parent gets the child's pid, or -1 when fork fails. The child leaves through _exit on
    // every path, so it never returns into the test or runs the parent's destructors and exit
    // handlers.
    pid_t child = fork();
    if (child != 0)
        return child;
    // Privileges go in this order: groups, then gid, then uid. After setuid the process could no
    // longer change the other two.
    if (setgroups(groups.size(), groups.data()) != 0)
        _exit(10);
    if (uid != 0 && (setgid(kNobody) != 0 || setuid(uid) != 0))
        _exit(11);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, listener.Address(), listener.Length()) != 0)
        _exit(12);
    char byte;
    // Blocks until the parent closes the accepted connection, so the peer is still alive while it
    // is being judged.
    while (read(fd, &byte, 1) > 0) {
    }
    _exit(0);
}

// One child to connect for real. A uid of 0 keeps the test's own root identity, and extraGroups
// adds gids counted up from 20000.
struct RealPeerCase {
    const char* name;
    uid_t uid;
    bool withServiceGroup;
    std::size_t extraGroups;  // more than the first guess at the groups' room holds
    AccessRule expected;
};

const RealPeerCase kRealPeers[] = {
    {"root", 0, false, 0, AccessRule::Root},
    {"group member", kNobody, true, 0, AccessRule::Group},
    {"group member with many groups", kNobody, true, 40, AccessRule::Group},
    {"another user", kNobody, false, 3, AccessRule::Refused},
};

TEST(PeerCredentialsTest, RealPeersOverAListeningSocket) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    ExistingGroup existing;
    if (!FindExistingGroup(existing))
        GTEST_SKIP() << "no group 'daemon' on this machine";
    ListeningSocket listener;
    ASSERT_GE(listener.fd(), 0) << std::strerror(errno);
    AccessPolicy policy(existing.name, kServiceUser, SeatUserOnly);

    for (const RealPeerCase& c : kRealPeers) {
        SCOPED_TRACE(c.name);
        std::vector<gid_t> groups;
        for (std::size_t i = 0; i < c.extraGroups; ++i) {
            groups.push_back(static_cast<gid_t>(20000 + i));
        }
        if (c.withServiceGroup)
            groups.push_back(existing.gid);

        pid_t child = ConnectAs(listener, c.uid, groups);
        ASSERT_GT(child, 0);
        pollfd ready{listener.fd(), POLLIN, 0};
        // connect succeeds as soon as the connection is queued, before it is accepted. The poll
        // bounds the wait to ten seconds, where a bare accept would hang if the child failed
        // earlier.
        int connection = poll(&ready, 1, 10000) == 1
                             ? accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC)
                             : -1;
        PeerCredentials peer;
        AccessDecision decision;
        if (connection >= 0) {
            decision = policy.JudgeSocket(connection, peer);
            // Must come before waitpid: the child exits only once this end is closed, so waiting
            // first would block both processes.
            close(connection);
        } else {
            // With no connection to close, the child might never end by itself; killing it lets
            // waitpid return.
            kill(child, SIGKILL);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // Checked only after the child is reaped, so a failure here leaves no process behind.
        ASSERT_GE(connection, 0) << "the child never connected";
        // The status is printed as waitpid gives it, with the exit code in the second byte: a
        // failed setgroups, exit code 10, shows as 2560.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        EXPECT_EQ(peer.pid, child);
        EXPECT_EQ(peer.uid, c.uid);
        std::sort(groups.begin(), groups.end());
        std::vector<gid_t> seen = peer.groups;
        std::sort(seen.begin(), seen.end());
        // An exact match after sorting: a list cut short fails, as does one that adds the primary
        // gid. The row with many groups expects 41 entries, 20000 to 20039 and the service's
        // group.
        EXPECT_EQ(seen, groups);
        EXPECT_EQ(decision.rule, c.expected) << decision.reason;
    }
}

}  // namespace

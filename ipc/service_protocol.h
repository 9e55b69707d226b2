// The messages between a program's service client and pelvaned, on one SOCK_SEQPACKET
// connection: one message per packet, a 16-byte header and a payload, little-endian, every
// length checked before use. service/PROTOCOL.md describes the exchanges they make.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelvane::ipc {

// The protocol versions this build speaks; the service picks the highest one both speak.
inline constexpr std::uint16_t kOldestVersion = 1;
inline constexpr std::uint16_t kNewestVersion = 1;

// The socket when PELVANE_SOCKET does not name another.
inline constexpr char kDefaultSocketPath[] = "/run/pelvane/pelvaned.sock";
inline constexpr char kSocketVariable[] = "PELVANE_SOCKET";
inline constexpr char kModuleVariable[] = "PELVANE_MODULE";

inline constexpr std::size_t kHeaderSize = 16;
// The most data one read, write or control request may carry either way.
inline constexpr std::size_t kMaxData = 65536;
// No message is longer: the largest payload is a completion carrying kMaxData bytes.
inline constexpr std::size_t kMaxMessageSize = kHeaderSize + 8 + kMaxData;
// Instance names, places, program names and reasons are at most this long.
inline constexpr std::size_t kMaxText = 255;
// A reply lists at most this many instances, device classes, modules or clients per module.
inline constexpr std::size_t kMaxItems = 128;

enum class MessageType : std::uint16_t {
    // From the client.
    Hello = 0x0001,
    ListInstances = 0x0002,
    Open = 0x0003,
    Control = 0x0004,
    Read = 0x0005,
    Write = 0x0006,
    Cancel = 0x0007,
    Close = 0x0008,
    Query = 0x0009,
    // From the service.
    HelloReply = 0x0081,
    InstancesReply = 0x0082,
    OpenReply = 0x0083,
    Completion = 0x0084,
    CloseReply = 0x0088,
    QueryReply = 0x0089,
    ErrorReply = 0x00FF,
};

// A device interface class, as its 16 bytes lie in a GUID on a little-endian machine (Data1,
// Data2 and Data3 little-endian, then Data4).
using ClassId = std::array<std::uint8_t, 16>;

// Feature bits of the first exchange. None is defined yet; unknown bits are ignored, so a
// later feature never stops an older peer from being served.
inline constexpr std::uint32_t kNoFeatures = 0;

enum class Admission : std::uint32_t {
    Admitted = 0,
    Refused = 1,          // the reason says why (who may use the service)
    NoCommonVersion = 2,  // the service speaks [oldest, newest], which the client's range misses
};

// What a client sends. Which fields count depends on the type:
//   Hello:          versions, features, text = the module's place (empty: any)
//   ListInstances:  classId
//   Open:           classId, text = the instance's name
//   Control:        handle, code, length = room for output, data = input
//   Read:           handle, length = bytes wanted
//   Write:          handle, data = bytes to write
//   Cancel:         handle, target = the id of the request to end; no reply of its own
//   Close:          handle
//   Query:          nothing
// `id` is the caller's, echoed by the reply; the requests on handles end with a Completion.
struct Request {
    MessageType type = MessageType::Hello;
    std::uint32_t id = 0;
    std::uint32_t handle = 0;
    std::uint16_t oldestVersion = 0;
    std::uint16_t newestVersion = 0;
    std::uint32_t features = 0;
    ClassId classId{};
    std::string text;
    std::uint32_t code = 0;
    std::uint32_t length = 0;
    std::uint32_t target = 0;
    std::vector<std::uint8_t> data;
};

struct ClientUse {
    std::uint32_t pid = 0;
    std::string program;  // as /proc names it; the peer chose it, so print it escaped
};

struct ModuleUse {
    std::string instance;
    std::string place;  // empty when the service cannot tell
    std::vector<ClientUse> clients;
};

// What the service sends:
//   HelloReply:     admission, version (the one picked), oldestVersion/newestVersion (the
//                   service's), features, classes served, text = reason when refused
//   InstancesReply: error, names
//   OpenReply:      error, handle (the new handle when error is 0)
//   Completion:     handle, error, bytes moved, data = control output or bytes read
//   CloseReply:     handle
//   QueryReply:     modules
//   ErrorReply:     error (a Windows error code: what the service could not accept)
struct Reply {
    MessageType type = MessageType::ErrorReply;
    std::uint32_t id = 0;
    std::uint32_t handle = 0;
    Admission admission = Admission::Admitted;
    std::uint16_t version = 0;
    std::uint16_t oldestVersion = 0;
    std::uint16_t newestVersion = 0;
    std::uint32_t features = 0;
    std::vector<ClassId> classes;
    std::string text;
    std::uint32_t error = 0;
    std::uint32_t bytes = 0;
    std::vector<std::uint8_t> data;
    std::vector<std::string> names;
    std::vector<ModuleUse> modules;
};

enum class ParseError {
    None,
    TooShort,     // shorter than a header
    TooLong,      // longer than kMaxMessageSize
    BadLength,    // the header's length is not the payload's
    UnknownType,  // a type this side does not receive
    BadPayload,   // a field runs past the end, a count or text is out of bounds, bytes left over
};

// Encodes a message into one packet. The fields must be within the bounds above (a caller's
// fault otherwise; the result is then refused by the peer, never out of bounds here).
std::vector<std::uint8_t> Encode(const Request& request);
std::vector<std::uint8_t> Encode(const Reply& reply);

// Parses one packet. On failure `out` may be partly filled; its id and handle are those of the
// header whenever a whole header was there, so that an error reply can name the request.
ParseError Parse(std::span<const std::uint8_t> packet, Request& out);
ParseError Parse(std::span<const std::uint8_t> packet, Reply& out);

// The version both speak, picked by the service: the highest in both ranges, or 0 when the
// ranges do not meet (or one is empty).
std::uint16_t PickVersion(std::uint16_t clientOldest, std::uint16_t clientNewest,
                          std::uint16_t serviceOldest, std::uint16_t serviceNewest);

}  // namespace pelvane::ipc

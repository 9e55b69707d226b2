// Encoding and parsing of the service's messages. The parser trusts nothing in a packet: every
// field is read through a cursor that refuses to run past the end, and every count and length
// is bounded before anything is reserved for it.
#include "service_protocol.h"

#include <algorithm>

namespace pelvane::ipc {
namespace {

// Turns requests and replies into packets and back, and picks the version two peers share. Encode
// appends the fields for the message's type to a Writer, whose Packet then puts the header in
// front, because the payload's length is known only by then. Parse goes the other way: ParseHeader
// checks the sizes and fills id and handle, the type is tested against the direction, and a Reader
// walks the payload alone. Nothing in a packet names its fields, so the field order in an Encode
// case must match the parsing case for the same type.
class Writer {
public:
    void U8(std::uint8_t value) { bytes_.push_back(value); }
    // Low byte first whatever the host's byte order: 0x0184 goes out as 84 01. U32 builds on this
    // and sends its low half first.
    void U16(std::uint16_t value) {
        U8(static_cast<std::uint8_t>(value));
        U8(static_cast<std::uint8_t>(value >> 8));
    }
    void U32(std::uint32_t value) {
        U16(static_cast<std::uint16_t>(value));
        U16(static_cast<std::uint16_t>(value >> 16));
    }
    void Bytes(std::span<const std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    // Cuts a text over kMaxText bytes instead of failing: 300 bytes go out as a length of 255 and
    // the first 255 bytes. The cut counts bytes, not characters.
    void Text(const std::string& text) {
        const std::size_t length = std::min(text.size(), kMaxText);
        U16(static_cast<std::uint16_t>(length));
        Bytes({reinterpret_cast<const std::uint8_t*>(text.data()), length});
    }
    void Class(const ClassId& id) { Bytes(id); }

    std::vector<std::uint8_t> Packet(MessageType type, std::uint32_t id, std::uint32_t handle) {
        Writer header;
        header.U16(static_cast<std::uint16_t>(type));
        // The reserved field; ParseHeader refuses a packet in which it is not zero.
        header.U16(0);
        header.U32(id);
        header.U32(handle);
        header.U32(static_cast<std::uint32_t>(bytes_.size()));
        header.Bytes(bytes_);
        // A member is not moved implicitly on return, so without std::move the whole packet would
        // be copied.
        return std::move(header.bytes_);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// A cursor over borrowed bytes: the span owns nothing, so the packet must outlive the Reader. Each
// read tests the room left before it advances, so at_ never passes the end and Left() cannot wrap.
// After a false result the cursor may stand inside a value, so the parse has to stop there.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool U8(std::uint8_t& value) {
        if (at_ >= bytes_.size()) {
            return false;
        }
        value = bytes_[at_++];
        return true;
    }
    bool U16(std::uint16_t& value) {
        std::uint8_t low = 0;
        std::uint8_t high = 0;
        if (!U8(low) || !U8(high)) {
            return false;
        }
        // The bytes 34 12 give 0x34 | 0x1200 = 0x1234.
        value = static_cast<std::uint16_t>(low | high << 8);
        return true;
    }
    bool U32(std::uint32_t& value) {
        std::uint16_t low = 0;
        std::uint16_t high = 0;
        if (!U16(low) || !U16(high)) {
            return false;
        }
        // The high half is widened before the shift; as a 16-bit value it would be promoted to
        // int, and 0x8000 << 16 does not fit a signed 32-bit int.
        value = static_cast<std::uint32_t>(low) | static_cast<std::uint32_t>(high) << 16;
        return true;
    }
    bool Text(std::string& text) {
        std::uint16_t length = 0;
        // The prefix must be read before it is compared. A length of 200 with 10 bytes left is
        // refused here, before text is touched.
        if (!U16(length) || length > kMaxText || Left() < length) {
            return false;
        }
        text.assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
        at_ += length;
        return true;
    }
    bool Class(ClassId& id) {
        if (Left() < id.size()) {
            return false;
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), id.size(), id.begin());
        at_ += id.size();
        return true;
    }
    // The rest of the payload, at most kMaxData bytes.
    bool Rest(std::vector<std::uint8_t>& data) {
        // The header check alone does not ensure this bound, since kMaxMessageSize allows 8 bytes
        // of fields besides the data: a Write with 65540 payload bytes passes there and is refused
        // here.
        if (Left() > kMaxData) {
            return false;
        }
        data.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.end());
        at_ = bytes_.size();
        return true;
    }
    // Callers resize a vector to this count before reading its items, so the limit has to hold
    // first; 128 passes, 129 does not.
    bool Count(std::uint16_t& count) { return U16(count) && count <= kMaxItems; }
    bool AtEnd() const { return at_ == bytes_.size(); }

private:
    std::size_t Left() const { return bytes_.size() - at_; }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The header: type, reserved (0), id, handle, payload length.
ParseError ParseHeader(std::span<const std::uint8_t> packet, std::uint16_t& type, std::uint32_t& id,
                       std::uint32_t& handle) {
    if (packet.size() < kHeaderSize) {
        return ParseError::TooShort;
    }
    // The view is exactly 16 bytes and the reads below take 2 + 2 + 4 + 4 + 4, so none can fail
    // and their results need no test.
    Reader reader(packet.first(kHeaderSize));
    std::uint16_t reserved = 0;
    std::uint32_t length = 0;
    reader.U16(type);
    reader.U16(reserved);
    reader.U32(id);
    reader.U32(handle);
    reader.U32(length);
    // Tested after the reads, so that id and handle are already filled when a packet is refused
    // for its size.
    if (packet.size() > kMaxMessageSize) {
        return ParseError::TooLong;
    }
    // The stated length must match exactly, neither more nor less: a 24-byte packet has to say 8.
    // The subtraction cannot wrap, as the size is at least kHeaderSize here.
    if (length != packet.size() - kHeaderSize) {
        return ParseError::BadLength;
    }
    return reserved == 0 ? ParseError::None : ParseError::BadPayload;
}

// Expects out.type to be set. The && chains read the fields in wire order and stop at the first
// failure, leaving later fields as they were. Bytes left over are not judged here but by Parse.
bool ParseRequestPayload(Reader& in, Request& out) {
    switch (out.type) {
        case MessageType::Hello:
            return in.U16(out.oldestVersion) && in.U16(out.newestVersion) && in.U32(out.features) &&
                   in.Text(out.text);
        case MessageType::ListInstances:
            return in.Class(out.classId);
        case MessageType::Open:
            return in.Class(out.classId) && in.Text(out.text);
        case MessageType::Control:
            // length is the room for output and data is the input, so each has its own bound and
            // they need not agree: a length of 0 with 100 bytes of input is valid. Rest takes all
            // that remains, so it must come last.
            return in.U32(out.code) && in.U32(out.length) && out.length <= kMaxData &&
                   in.Rest(out.data);
        case MessageType::Read:
            return in.U32(out.length) && out.length <= kMaxData;
        case MessageType::Write:
            return in.Rest(out.data);
        case MessageType::Cancel:
            return in.U32(out.target);
        case MessageType::Close:
        // These types have no payload; the AtEnd test in Parse is what refuses one that carries
        // bytes.
        case MessageType::Query:
            return true;
        default:
            return false;
    }
}

// Reads two texts, a count and that many clients. On failure the module may be left with clients
// still at their defaults, so the result counts only when this returns true.
bool ParseModule(Reader& in, ModuleUse& module) {
    std::uint16_t count = 0;
    if (!in.Text(module.instance) || !in.Text(module.place) || !in.Count(count)) {
        return false;
    }
    module.clients.resize(count);
    for (ClientUse& client : module.clients) {
        if (!in.U32(client.pid) || !in.Text(client.program)) {
            return false;
        }
    }
    return true;
}

// Works like ParseRequestPayload, with lists: each count is bounded, the vector is sized to it,
// then every item must parse. One bad item fails the whole reply.
bool ParseReplyPayload(Reader& in, Reply& out) {
    std::uint16_t count = 0;
    switch (out.type) {
        case MessageType::HelloReply: {
            std::uint32_t admission = 0;
            // Admission is read as a plain number and bounded before the cast, so the cast yields
            // one of the named values; 3 is refused. A new value after NoCommonVersion would need
            // this limit raised.
            if (!in.U32(admission) ||
                admission > static_cast<std::uint32_t>(Admission::NoCommonVersion) ||
                !in.U16(out.version) || !in.U16(out.oldestVersion) || !in.U16(out.newestVersion) ||
                !in.U32(out.features) || !in.Count(count)) {
                return false;
            }
            out.admission = static_cast<Admission>(admission);
            out.classes.resize(count);
            for (ClassId& id : out.classes) {
                if (!in.Class(id)) {
                    return false;
                }
            }
            return in.Text(out.text);
        }
        case MessageType::InstancesReply:
            if (!in.U32(out.error) || !in.Count(count)) {
                return false;
            }
            out.names.resize(count);
            for (std::string& name : out.names) {
                if (!in.Text(name)) {
                    return false;
                }
            }
            return true;
        case MessageType::OpenReply:
        case MessageType::ErrorReply:
            return in.U32(out.error);
        case MessageType::Completion:
            // bytes may be larger than the data but not smaller: 8 bytes moved with no data
            // passes, 8 bytes of data with bytes at 4 is refused.
            return in.U32(out.error) && in.U32(out.bytes) && in.Rest(out.data) &&
                   out.data.size() <= out.bytes;
        case MessageType::CloseReply:
            return true;
        case MessageType::QueryReply:
            if (!in.Count(count)) {
                return false;
            }
            out.modules.resize(count);
            for (ModuleUse& module : out.modules) {
                if (!ParseModule(in, module)) {
                    return false;
                }
            }
            return true;
        default:
            return false;
    }
}

// A range test works because the request values run from 1 to 9 without a gap; a request numbered
// outside that run would be refused until this changes.
bool IsRequestType(std::uint16_t type) {
    return type >= static_cast<std::uint16_t>(MessageType::Hello) &&
           type <= static_cast<std::uint16_t>(MessageType::Query);
}

// Reply values have gaps (0x0084 is followed by 0x0088), so they are listed one by one. The cast
// is valid for any number because the enum has a fixed underlying type.
bool IsReplyType(std::uint16_t type) {
    switch (static_cast<MessageType>(type)) {
        case MessageType::HelloReply:
        case MessageType::InstancesReply:
        case MessageType::OpenReply:
        case MessageType::Completion:
        case MessageType::CloseReply:
        case MessageType::QueryReply:
        case MessageType::ErrorReply:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Data is written whole, without a cap: a Write of 65537 bytes gives a packet that the peer's
// Parse refuses.
std::vector<std::uint8_t> Encode(const Request& request) {
    Writer out;
    switch (request.type) {
        case MessageType::Hello:
            out.U16(request.oldestVersion);
            out.U16(request.newestVersion);
            out.U32(request.features);
            out.Text(request.text);
            break;
        case MessageType::ListInstances:
            out.Class(request.classId);
            break;
        case MessageType::Open:
            out.Class(request.classId);
            out.Text(request.text);
            break;
        case MessageType::Control:
            out.U32(request.code);
            // The output room, not the size of data; the receiver finds that size from the payload
            // length in the header.
            out.U32(request.length);
            out.Bytes(request.data);
            break;
        case MessageType::Read:
            out.U32(request.length);
            break;
        case MessageType::Write:
            out.Bytes(request.data);
            break;
        case MessageType::Cancel:
            out.U32(request.target);
            break;
        // Close and Query go out as a bare header with payload length 0.
        default:
            break;
    }
    return out.Packet(request.type, request.id, request.handle);
}

std::vector<std::uint8_t> Encode(const Reply& reply) {
    Writer out;
    switch (reply.type) {
        case MessageType::HelloReply:
            out.U32(static_cast<std::uint32_t>(reply.admission));
            out.U16(reply.version);
            out.U16(reply.oldestVersion);
            out.U16(reply.newestVersion);
            out.U32(reply.features);
            // The count and the loop share the cap kMaxItems, so they agree: of 200 classes, 128
            // are announced and the first 128 written. If they differed, the reader would take
            // class bytes for the text. Names and modules below follow the same rule.
            out.U16(static_cast<std::uint16_t>(std::min(reply.classes.size(), kMaxItems)));
            for (std::size_t i = 0; i < reply.classes.size() && i < kMaxItems; ++i) {
                out.Class(reply.classes[i]);
            }
            out.Text(reply.text);
            break;
        case MessageType::InstancesReply:
            out.U32(reply.error);
            out.U16(static_cast<std::uint16_t>(std::min(reply.names.size(), kMaxItems)));
            for (std::size_t i = 0; i < reply.names.size() && i < kMaxItems; ++i) {
                out.Text(reply.names[i]);
            }
            break;
        case MessageType::OpenReply:
        case MessageType::ErrorReply:
            out.U32(reply.error);
            break;
        case MessageType::Completion:
            out.U32(reply.error);
            out.U32(reply.bytes);
            out.Bytes(reply.data);
            break;
        case MessageType::QueryReply:
            out.U16(static_cast<std::uint16_t>(std::min(reply.modules.size(), kMaxItems)));
            for (std::size_t i = 0; i < reply.modules.size() && i < kMaxItems; ++i) {
                const ModuleUse& module = reply.modules[i];
                out.Text(module.instance);
                out.Text(module.place);
                // Capped per module, and used for both the count and the loop.
                const std::size_t clients = std::min(module.clients.size(), kMaxItems);
                out.U16(static_cast<std::uint16_t>(clients));
                for (std::size_t c = 0; c < clients; ++c) {
                    out.U32(module.clients[c].pid);
                    out.Text(module.clients[c].program);
                }
            }
            break;
        default:
            break;
    }
    return out.Packet(reply.type, reply.id, reply.handle);
}

ParseError Parse(std::span<const std::uint8_t> packet, Request& out) {
    std::uint16_t type = 0;
    const ParseError header = ParseHeader(packet, type, out.id, out.handle);
    if (header != ParseError::None) {
        return header;
    }
    if (!IsRequestType(type)) {
        return ParseError::UnknownType;
    }
    // Set only after the type check, so on UnknownType out.type keeps its earlier value while id
    // and handle are already the packet's.
    out.type = static_cast<MessageType>(type);
    Reader in(packet.subspan(kHeaderSize));
    // The first exchange keeps its layout in every version; a later one may append to it.
    const bool extensible = out.type == MessageType::Hello;
    // AtEnd is asked only after the fields parsed. A Read with 5 payload bytes is refused for the
    // byte left over, while a Hello may carry more.
    return ParseRequestPayload(in, out) && (extensible || in.AtEnd()) ? ParseError::None
                                                                      : ParseError::BadPayload;
}

ParseError Parse(std::span<const std::uint8_t> packet, Reply& out) {
    std::uint16_t type = 0;
    const ParseError header = ParseHeader(packet, type, out.id, out.handle);
    if (header != ParseError::None) {
        return header;
    }
    if (!IsReplyType(type)) {
        return ParseError::UnknownType;
    }
    out.type = static_cast<MessageType>(type);
    Reader in(packet.subspan(kHeaderSize));
    // The answer to a Hello may grow in the same way, so bytes after its text are ignored.
    const bool extensible = out.type == MessageType::HelloReply;
    return ParseReplyPayload(in, out) && (extensible || in.AtEnd()) ? ParseError::None
                                                                    : ParseError::BadPayload;
}

std::uint16_t PickVersion(std::uint16_t clientOldest, std::uint16_t clientNewest,
                          std::uint16_t serviceOldest, std::uint16_t serviceNewest) {
    const std::uint16_t oldest = std::max(clientOldest, serviceOldest);
    const std::uint16_t newest = std::min(clientNewest, serviceNewest);
    // The overlap runs from the larger oldest to the smaller newest: 1-3 and 2-5 overlap in 2-3,
    // giving 3, while 1-1 and 2-3 give 2 > 1 and so 0. An overlap that starts at 0 also gives 0,
    // which keeps 0 free to mean no version.
    return oldest <= newest && oldest != 0 ? newest : 0;
}

}  // namespace pelvane::ipc

// The service's messages: what is encoded parses back the same, and the parser refuses every
// packet whose lengths or counts do not hold.
#include <service_protocol.h>

#include <gtest/gtest.h>

namespace pelvane::ipc {
namespace {

std::vector<Request> SampleRequests() {
    std::vector<Request> requests(9);
    requests[0].type = MessageType::Hello;
    requests[0].oldestVersion = 1;
    requests[0].newestVersion = 3;
    requests[0].features = 0x80000001;
    requests[0].text = "3-1.4";
    requests[1].type = MessageType::ListInstances;
    requests[1].classId[0] = 0x96;
    requests[2].type = MessageType::Open;
    requests[2].classId[15] = 0xF4;
    requests[2].text = "usb-1-2";
    requests[3].type = MessageType::Control;
    requests[3].code = 0x80942024;
    requests[3].length = 12;
    requests[3].data.assign(260, 0x5A);
    requests[4].type = MessageType::Read;
    requests[4].length = kMaxData;
    requests[5].type = MessageType::Write;
    requests[5].data.assign(kMaxData, 0xA5);
    requests[6].type = MessageType::Cancel;
    requests[6].target = 0xDEADBEEF;
    requests[7].type = MessageType::Close;
    requests[8].type = MessageType::Query;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        requests[i].id = static_cast<std::uint32_t>(0x01020304 + i);
        requests[i].handle = static_cast<std::uint32_t>(0x0A0B0C00 + i);
    }
    return requests;
}

TEST(ProtocolTest, EveryRequestParsesBackAsItWasEncoded) {
    for (const Request& sent : SampleRequests()) {
        SCOPED_TRACE(static_cast<int>(sent.type));
        Request got;
        ASSERT_EQ(Parse(Encode(sent), got), ParseError::None);
        EXPECT_EQ(got.type, sent.type);
        EXPECT_EQ(got.id, sent.id);
        EXPECT_EQ(got.handle, sent.handle);
        EXPECT_EQ(got.oldestVersion, sent.oldestVersion);
        EXPECT_EQ(got.newestVersion, sent.newestVersion);
        EXPECT_EQ(got.features, sent.features);
        EXPECT_EQ(got.classId, sent.classId);
        EXPECT_EQ(got.text, sent.text);
        EXPECT_EQ(got.code, sent.code);
        EXPECT_EQ(got.length, sent.length);
        EXPECT_EQ(got.target, sent.target);
        EXPECT_EQ(got.data, sent.data);
    }
}

TEST(ProtocolTest, RepliesParseBackAsTheyWereEncoded) {
    Reply hello;
    hello.type = MessageType::HelloReply;
    hello.admission = Admission::Refused;
    hello.version = 0;
    hello.oldestVersion = 1;
    hello.newestVersion = 2;
    hello.classes = {ClassId{1}, ClassId{2}};
    hello.text = "not in the group pelvane";
    Reply listed;
    listed.type = MessageType::InstancesReply;
    listed.names = {"usb-1-2", "usb-3-7"};
    Reply done;
    done.type = MessageType::Completion;
    done.error = 234;
    done.bytes = 3;
    done.data = {1, 2, 3};
    Reply query;
    query.type = MessageType::QueryReply;
    query.modules = {{"usb-1-2", "1-2", {{42, "Pelvane"}, {43, "pelvanectl"}}},
                     {"usb-1-3", "", {}}};
    for (const Reply& sent : {hello, listed, done, query}) {
        Reply got;
        ASSERT_EQ(Parse(Encode(sent), got), ParseError::None);
        EXPECT_EQ(got.type, sent.type);
        EXPECT_EQ(got.admission, sent.admission);
        EXPECT_EQ(got.classes, sent.classes);
        EXPECT_EQ(got.text, sent.text);
        EXPECT_EQ(got.names, sent.names);
        EXPECT_EQ(got.error, sent.error);
        EXPECT_EQ(got.bytes, sent.bytes);
        EXPECT_EQ(got.data, sent.data);
        ASSERT_EQ(got.modules.size(), sent.modules.size());
        for (std::size_t i = 0; i < got.modules.size(); ++i) {
            EXPECT_EQ(got.modules[i].instance, sent.modules[i].instance);
            EXPECT_EQ(got.modules[i].place, sent.modules[i].place);
            ASSERT_EQ(got.modules[i].clients.size(), sent.modules[i].clients.size());
            for (std::size_t c = 0; c < got.modules[i].clients.size(); ++c) {
                EXPECT_EQ(got.modules[i].clients[c].pid, sent.modules[i].clients[c].pid);
                EXPECT_EQ(got.modules[i].clients[c].program, sent.modules[i].clients[c].program);
            }
        }
    }
}

// Every cut of a valid packet is refused, never read past.
TEST(ProtocolTest, EveryTruncationOfAPacketIsRefused) {
    for (const Request& sent : SampleRequests()) {
        std::vector<std::uint8_t> packet = Encode(sent);
        if (packet.size() > 400) {
            packet.resize(400);  // the data of the largest ones is all alike
        }
        for (std::size_t size = 0; size < packet.size(); ++size) {
            std::vector<std::uint8_t> cut(packet.begin(), packet.begin() + size);
            Request got;
            EXPECT_NE(Parse(cut, got), ParseError::None) << size;
        }
    }
}

TEST(ProtocolTest, CountsAndLengthsOutOfBoundsAreRefused) {
    struct Case {
        const char* name;
        Reply reply;
        std::size_t countAt;  // where the count to spoil lies in the packet
        std::uint16_t count;
    };
    Reply listed;
    listed.type = MessageType::InstancesReply;
    listed.names = {"usb-1-2"};
    Reply query;
    query.type = MessageType::QueryReply;
    query.modules = {{"usb-1-2", "1-2", {}}};
    const Case cases[] = {
        {"MoreNamesThanSent", listed, kHeaderSize + 4, 2},
        {"NamesOverTheLimit", listed, kHeaderSize + 4, static_cast<std::uint16_t>(kMaxItems + 1)},
        {"NameLongerThanThePacket", listed, kHeaderSize + 6, 9},
        {"ModulesOverTheLimit", query, kHeaderSize, static_cast<std::uint16_t>(kMaxItems + 1)},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<std::uint8_t> packet = Encode(each.reply);
        packet[each.countAt] = static_cast<std::uint8_t>(each.count);
        packet[each.countAt + 1] = static_cast<std::uint8_t>(each.count >> 8);
        Reply got;
        EXPECT_EQ(Parse(packet, got), ParseError::BadPayload);
    }
    Reply done;
    done.type = MessageType::Completion;
    done.bytes = 1;
    done.data = {1, 2};  // more data than the bytes it says it moved
    Reply got;
    EXPECT_EQ(Parse(Encode(done), got), ParseError::BadPayload);
}

// The first exchange may grow in a later version; the others may not.
TEST(ProtocolTest, OnlyTheFirstExchangeMayCarryMoreThanThisVersionKnows) {
    Request hello;
    hello.type = MessageType::Hello;
    hello.oldestVersion = 2;
    hello.newestVersion = 4;
    std::vector<std::uint8_t> longer = Encode(hello);
    longer.insert(longer.end(), {9, 9, 9});
    longer[12] = static_cast<std::uint8_t>(longer.size() - kHeaderSize);
    Request got;
    EXPECT_EQ(Parse(longer, got), ParseError::None);
    EXPECT_EQ(got.newestVersion, 4);
    Request cancel;
    cancel.type = MessageType::Cancel;
    longer = Encode(cancel);
    longer.insert(longer.end(), {9});
    longer[12] = static_cast<std::uint8_t>(longer.size() - kHeaderSize);
    EXPECT_EQ(Parse(longer, got), ParseError::BadPayload);
}

TEST(ProtocolTest, TheServicePicksTheHighestVersionBothSpeak) {
    struct Case {
        std::uint16_t clientOldest, clientNewest, serviceOldest, serviceNewest, picked;
    };
    const Case cases[] = {
        {1, 1, 1, 1, 1}, {1, 4, 2, 3, 3}, {2, 3, 1, 4, 3}, {1, 2, 3, 4, 0},
        {3, 4, 1, 2, 0}, {0, 0, 0, 0, 0}, {2, 1, 1, 2, 0}, {1, 9, 9, 12, 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PickVersion(c.clientOldest, c.clientNewest, c.serviceOldest, c.serviceNewest),
                  c.picked)
            << c.clientOldest << "-" << c.clientNewest << " / " << c.serviceOldest << "-"
            << c.serviceNewest;
    }
}

}  // namespace
}  // namespace pelvane::ipc

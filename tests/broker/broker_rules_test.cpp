// The broker plugin's topic patterns and client registry, without a broker: no pattern that could
// widen reaches the matcher, no device reaches another's topics, and a client ID stays with the
// product that holds it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "client_registry.h"
#include "topic_patterns.h"

namespace miraveltoken::broker {

using topics::TopicPatterns;
namespace {

// A file of the running test's own, as tests may run at once.
std::string TestFile(const std::string& content) {
    const std::string path = ::testing::TempDir() +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".keys";
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(TopicPatterns, RefusesPatternsThatAreNoFilterOrCouldWiden) {
    const std::pair<std::string, std::string> refused[] = {
        {"devices/#/config", "# may only be the last level"},
        {"devices/+/#/x", "# may only be the last level"},
        {"#/%d", "# may only be the last level"},
        {"devices/+x", "must stand alone"},
        {"devices/%d#", "must stand alone"},
        {"devices/%P/%d", "% may only stand in %p"},
        {"devices/%", "% may only stand in %p"},
        {"devices/%p/%d/#   # each device's own", "# cannot be used: it opens every topic"},
        {"+/+/#", "it opens every topic"},
        {",", "no topic pattern"},
        {"  ", "no topic pattern"},
    };
    for (const auto& [text, problem] : refused) {
        SCOPED_TRACE(text);
        TopicPatterns patterns;
        ASSERT_EQ(patterns.read("fleet/%p/#"), "");
        EXPECT_NE(patterns.read(text).find(problem), std::string::npos) << patterns.read(text);
        EXPECT_EQ(patterns.text(), "fleet/%p/#") << "a refused reading changed the patterns";
    }
    TopicPatterns patterns;
    EXPECT_EQ(patterns.read("a/%p-%d/+ , +/x/#\tb//c"), "");
    EXPECT_EQ(patterns.text(), "a/%p-%d/+ +/x/# b//c");
}

TEST(TopicPatterns, KeepEachDeviceToItsOwnTopics) {
    TopicPatterns patterns;
    ASSERT_EQ(patterns.read("devices/%p/%d/# broadcast/+/news"), "");
    struct Case {
        std::string device;
        std::string topic;
        bool isFilter;
        bool allowed;
    };
    const Case cases[] = {
        {"d1", "devices/P/d1/telemetry", false, true},
        {"d1", "devices/P/d1", false, true},  // "#" takes the level above it too
        {"d1", "devices/P/d1/a/b/c", false, true},
        {"d1", "devices/P/d2/telemetry", false, false},
        {"d1", "devices/Q/d1/telemetry", false, false},
        {"d1", "devices/P/d1x/telemetry", false, false},
        {"d1", "broadcast/all/news", false, true},
        {"d1", "broadcast/all/other", false, false},
        {"d1", "$SYS/broker/uptime", false, false},
        // Filters must lie within a pattern.
        {"d1", "devices/P/d1/#", true, true},
        {"d1", "devices/P/d1/+", true, true},
        {"d1", "devices/P/+/telemetry", true, false},
        {"d1", "devices/P/#", true, false},
        {"d1", "devices/#", true, false},
        {"d1", "#", true, false},
        {"d1", "broadcast/+/news", true, true},
        {"d1", "broadcast/#", true, false},
        // An identifier that holds a wildcard is plain text, never a wildcard.
        {"#", "devices/P/#", true, false},
        {"+", "devices/P/+/telemetry", true, false},
        {"+", "devices/P/d2/telemetry", false, false},
        {"#", "devices/P/#/x", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " " + c.topic);
        EXPECT_EQ(patterns.allows("P", c.device, c.topic, c.isFilter), c.allowed);
    }
}

TEST(ClientRegistry, AClientIdStaysWithTheProductThatHoldsIt) {
    const int first = 1, second = 2, third = 3;  // connections, told apart by address
    ClientRegistry clients;
    clients.connected(&first, "d-01", "P1", false, 100);
    EXPECT_EQ(clients.holder("d-01"), "P1");
    EXPECT_EQ(clients.holder("d-02"), "");
    // The same device connects again before its old connection's end is reported.
    clients.connected(&second, "d-01", "P1", false, 200);
    clients.disconnected(&first, "d-01");
    EXPECT_EQ(clients.holder("d-01"), "P1") << "the old connection's end released the new one";
    clients.disconnected(&second, "d-01");
    EXPECT_EQ(clients.holder("d-01"), "") << "a clean session's claim ends with its connection";
    // A stored session holds its client ID after the connection ends.
    clients.connected(&third, "d-03", "P2", true, 300);
    clients.disconnected(&third, "d-03");
    EXPECT_EQ(clients.holder("d-03"), "P2");
}

TEST(ClientRegistry, StoredSessionsClaimsOutliveARestart) {
    const std::string path = TestFile("");
    const int connection = 1;
    {
        ClientRegistry clients;
        ASSERT_EQ(clients.keepIn(path), "");
        clients.connected(&connection, "kept", "P1", true, 100);
        clients.connected(&connection, "clean", "P1", false, 100);
        clients.connected(&connection, "kept", "P1", true, 100);  // written once
    }
    ClientRegistry restarted;
    ASSERT_EQ(restarted.keepIn(path), "");
    EXPECT_EQ(restarted.holder("kept"), "P1");
    EXPECT_EQ(restarted.holder("clean"), "");
    EXPECT_EQ(restarted.size(), 1u);
    EXPECT_NE(ClientRegistry().keepIn(TestFile("P1 without a tab\n")).find(":1: expected"),
              std::string::npos);
    EXPECT_NE(ClientRegistry().keepIn(::testing::TempDir() + "no/such/folder/claims"), "");
}

TEST(ClientRegistry, NamesEachConnectedDeviceOnceAsItsTokenExpires) {
    const int a = 1, b = 2, c = 3, again = 4;
    ClientRegistry clients;
    clients.connected(&a, "a", "P", false, 100);
    clients.connected(&b, "b", "P", false, 200);
    clients.connected(&c, "c", "P", false, 150);
    clients.disconnected(&c, "c");                    // gone before it expired
    clients.connected(&again, "a", "P", false, 300);  // a new token before the old one expired
    EXPECT_TRUE(clients.expired(99).empty());
    EXPECT_TRUE(clients.expired(199).empty());
    EXPECT_EQ(clients.expired(200), std::vector<std::string>{"b"});
    EXPECT_TRUE(clients.expired(250).empty()) << "named twice";
    EXPECT_EQ(clients.expired(1000), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace miraveltoken::broker

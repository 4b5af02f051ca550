// The broker plugin's keys file and topic patterns, without a broker: every line that cannot be
// read is named with its line, a device's own key wins over its product's, a failed reload keeps
// the keys in force, and no device reaches another's topics.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "key_table.h"
#include "topic_rules.h"

namespace miraveltoken::broker {
namespace {

const std::string kProductKey = "cHJvZHVjdC1rZXk=";
const std::string kDeviceKey = "ZGV2aWNlLWtleQ==";

// A keys file of the running test's own, as tests may run at once.
std::string KeysFile(const std::string& content) {
    const std::string path = ::testing::TempDir() +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".keys";
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(KeyTable, FindsADevicesOwnKeyElseItsProducts) {
    KeyTable table;
    ASSERT_EQ(table.load(KeysFile("# keys\n\n"
                                  "products/P1 " +
                                  kProductKey +
                                  "   # the product's\n"
                                  "products/P1/devices/d-01\t" +
                                  kDeviceKey +
                                  "\r\n"
                                  "products/P2/devices/d-01 " +
                                  kDeviceKey + "\n")),
              "");
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.keyFor("P1", "d-01"), kDeviceKey);
    EXPECT_EQ(table.keyFor("P1", "d-02"), kProductKey);
    EXPECT_EQ(table.keyFor("P2", "d-01"), kDeviceKey);
    EXPECT_EQ(table.keyFor("P2", "d-02"), "");
    EXPECT_EQ(table.keyFor("P3", "d-01"), "");
    EXPECT_EQ(table.keyFor("P", "1/devices/d-01"), "");
}

TEST(KeyTable, NamesTheLineItCannotReadAndKeepsTheKeysItHad) {
    KeyTable table;
    const std::string good = "products/P1 " + kProductKey + "\n";
    ASSERT_EQ(table.load(KeysFile(good)), "");
    struct Case {
        std::string content;
        std::string message;  // after "FILE:LINE: "
    };
    const Case cases[] = {
        {good + "products/P2\n", ":2: expected a scope and a key"},
        {good + "products/P2 " + kProductKey + " extra\n", ":2: expected a scope and a key"},
        {good + "devices/d " + kProductKey + "\n", ":2: the scope must be products/"},
        {good + "products/P2 YWJ\n", ":2: key: key not Base64"},
        {good + "products/P2 " + std::string(84, 'A') + "\n", ":2: key: key too long"},
        {good + "products/ " + kProductKey + "\n", ":2: product_id: empty"},
        {good + "products/P2/devices/ " + kProductKey + "\n", ":2: device_name: empty"},
        {good + "products/P2/devices/a/b " + kProductKey + "\n", ":2: device_name: holds"},
        {good + "products/P2/devices/\xff " + kProductKey + "\n", ":2: device_name: not UTF-8"},
        {good + "\n" + good, ":3: products/P1 has a key already, on line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = KeysFile(c.content);
        const std::string problem = table.load(path);
        EXPECT_EQ(problem.rfind(path + c.message, 0), 0u) << problem;
        EXPECT_EQ(table.keyFor("P1", "any"), kProductKey) << "the keys in force were lost";
        EXPECT_EQ(table.size(), 1u);
    }
    EXPECT_NE(table.load(::testing::TempDir() + "no-such-keys"), "");
    EXPECT_EQ(table.keyFor("P1", "any"), kProductKey);
}

TEST(TopicAllowed, KeepsEachDeviceToItsOwnTopics) {
    const std::vector<std::string> patterns = {"devices/%p/%d/#", "broadcast/+/news"};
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
        EXPECT_EQ(TopicAllowed(patterns, "P", c.device, c.topic, c.isFilter), c.allowed);
    }
}

}  // namespace
}  // namespace miraveltoken::broker

// The key store: the four kinds of scope with names as tokens escape them, a device's own keys
// before its product's, two keys while a key rotates, every line that cannot be read named with
// its line, and a failed reload that keeps the keys in force. Tokens from Python's hmac module
// check that what is read verifies what was signed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <miraveltoken/verify.h>

#include "key_table.h"
#include "sample_tokens.h"

namespace miraveltoken::keystore {
namespace {

const std::string kKey = test::kPlaceholderKey;
const std::string kOtherKey = "b3RoZXIta2V5";  // "other-key"

std::string ReadInto(KeyTable& table, const std::string& text) {
    std::istringstream in(text);
    return table.read(in, "keys");
}

Request Scope(AppType type, std::string_view first, std::string_view second = {}) {
    Request request;
    request.type = type;
    SetIdentifier(request, InfoOf(type).first, first);
    SetIdentifier(request, InfoOf(type).second, second);
    return request;
}

TEST(KeyTable, FindsTheKeysOfEveryKindOfScope) {
    KeyTable table;
    ASSERT_EQ(ReadInto(table,
                       "\xEF\xBB\xBF# keys\n\n"
                       "products/P1 " +
                           kKey +
                           "   # the product's\n"
                           "products/P1/devices/own\v " +
                           kOtherKey +
                           "\n"
                           "products/P1/devices/a%20b%23c\t" +
                           kOtherKey + " " + kKey +
                           "\r\n"
                           "userid/42 " +
                           kKey +
                           "\n"
                           "projectid/p/groupid/g%2Bh " +
                           kKey + "\nproducts/P3/devices/d " + kKey + "\n"),
              "");
    EXPECT_EQ(table.size(), 6u);
    for (const auto& [product, has] :
         {std::pair{"P1", true}, {"P3", true}, {"P2", false}, {"42", false}, {"p", false}}) {
        EXPECT_EQ(table.hasProduct(product), has) << product;
    }
    const std::pair<Request, std::size_t> cases[] = {
        {Scope(AppType::MqttPassword, "P1", "any"), 1},    // the product's
        {Scope(AppType::MqttPassword, "P1", "own"), 1},    // its own, not the product's
        {Scope(AppType::MqttPassword, "P1", "a b#c"), 2},  // a name with a space and a "#"
        {Scope(AppType::MqttPassword, "P2", "own"), 0},
        {Scope(AppType::ApiUser, "42"), 1},
        {Scope(AppType::ApiUser, "P1"), 0},
        {Scope(AppType::ApiGroup, "p", "g+h"), 1},
        {Scope(AppType::ApiGroup, "p", "g"), 0},
    };
    for (const auto& [scope, count] : cases) {
        EXPECT_EQ(table.keysFor(scope).count, count);
    }
    // The device's own key is the one found for it, not its product's.
    Request own = Scope(AppType::MqttPassword, "P1", "own");
    own.et = 1697990400;
    for (const auto& [key, verdict] :
         {std::pair{kOtherKey, Verdict::Accepted}, {kKey, Verdict::SignatureMismatch}}) {
        own.key = key;
        EXPECT_EQ(Verify(MakeToken(own).token.text, table, own.et).verdict, verdict) << key;
    }
}

// What the keys file holds verifies tokens signed with its keys, whichever of two a scope holds.
TEST(KeyTable, VerifiesTokensSignedWithEitherOfAScopesKeys) {
    KeyTable table;
    ASSERT_EQ(ReadInto(table, "products/TQ5378xxxx " + kOtherKey + " " + kKey + "\n" +
                                  "userid/42 " + kKey + "\n"),
              "");
    EXPECT_EQ(Verify(test::kDefaultsToken, table, 1697990400).verdict, Verdict::Accepted);
    EXPECT_EQ(Verify(test::kUserToken, table, 1697990400).verdict, Verdict::Accepted);
    ASSERT_EQ(ReadInto(table, "products/TQ5378xxxx " + kOtherKey + "\n"), "");
    EXPECT_EQ(Verify(test::kDefaultsToken, table, 1697990400).verdict, Verdict::SignatureMismatch);
    EXPECT_EQ(Verify(test::kUserToken, table, 1697990400).verdict, Verdict::NoKey);
}

TEST(KeyTable, NamesTheLineItCannotReadAndKeepsTheKeysItHad) {
    KeyTable table;
    const std::string good = "products/P1 " + kKey + "\n";
    ASSERT_EQ(ReadInto(table, good), "");
    const std::pair<std::string, std::string> cases[] = {
        {"products/P2\n", "keys:2:1: a scope needs a key after it"},
        {"products/P2 " + kKey + " " + kKey + " " + kKey + "\n",
         "keys:2:103: a scope takes one key, or two while a key is rotated"},
        {"devices/d " + kKey + "\n", "keys:2:1: the scope must be products/<product>"},
        {"projectid/p " + kKey + "\n", "keys:2:1: the scope must be products/<product>"},
        {"products/P2 YWJ\n", "keys:2:13: key: key not Base64"},
        {"products/P2 " + std::string(84, 'A') + "\n", "keys:2:13: key: key too long"},
        {"products/ " + kKey + "\n", "keys:2:1: product_id: empty"},
        {"products/P2/devices/ " + kKey + "\n", "keys:2:1: device_name: empty"},
        {"userid/ " + kKey + "\n", "keys:2:1: user_id: empty"},
        {"products/P2/devices/a/b " + kKey + "\n",
         "keys:2:1: the scope must be products/<product>"},
        {"products/P2/devices/\xff " + kKey + "\n", "keys:2:1: device_name: not UTF-8"},
        {"projectid/p/groupid/g%2bh " + kKey + "\n",
         "keys:2:1: \"g%2bh\": write the name as a token escapes it, \"g%2Bh\""},
        {"products/P2/devices/a+b " + kKey + "\n", "keys:2:1: \"a+b\": write the name as a token"},
        {"products/P2/devices/50% " + kKey + "\n", "keys:2:1: \"50%\": a \"%\" must be followed"},
        {"userid/" + kOtherKey + " " + kOtherKey + "\n",
         "keys:2:1: user_id: identifier is the key"},
        {"\n" + good, "keys:3:1: \"products/P1\" has keys already, on line 1"},
        // A name with a space, as a person would type it.
        {"products/P1/devices/hall 3 " + kKey + "\n",
         "keys:2:26: \"3\" is not a key: a name with a space writes it as %20, as a token does "
         "(\"products/P1/devices/hall%203\")"},
        // Written part-way: a line cut off, even where what is left reads as a key.
        {"products/P1/devices/d " + kKey.substr(0, 20), "keys:2:43: the last line has no line end"},
        {"# a comment cut sh", "keys:2:19: the last line has no line end"},
    };
    for (const auto& [lines, message] : cases) {
        SCOPED_TRACE(message);
        const std::string problem = ReadInto(table, good + lines);
        EXPECT_EQ(problem.rfind(message, 0), 0u) << problem;
        EXPECT_EQ(table.keysFor(Scope(AppType::MqttPassword, "P1", "any")).count, 1u)
            << "the keys in force were lost";
        EXPECT_EQ(table.size(), 1u);
    }
}

TEST(KeyTable, WarnsOfEachShortKeyByItsPlace) {
    KeyTable table;
    ASSERT_EQ(ReadInto(table, "products/P1 " + kKey + "\nuserid/u1  " + kKey + " YWJjZA==\n"), "");
    EXPECT_EQ(table.size(), 2u) << "a short key is used all the same";
    ASSERT_EQ(table.warnings().size(), 1u);
    EXPECT_EQ(table.warnings()[0].rfind("keys:2:57: this key is shorter than 16 bytes", 0), 0u)
        << table.warnings()[0];
}

TEST(KeyStore, AReloadThatCannotReadKeepsTheTableInForce) {
    const std::string path = ::testing::TempDir() + "key_store.keys";
    std::ofstream(path) << "products/P1 " << kKey << "\n";
    KeyStore store(path);
    EXPECT_EQ(store.table(), nullptr);
    ASSERT_EQ(store.reload(), "");
    const std::shared_ptr<const KeyTable> first = store.table();
    std::ofstream(path) << "products/P1 broken!\n";
    EXPECT_EQ(store.reload().rfind(path + ":1:13: key", 0), 0u);
    EXPECT_EQ(store.table(), first);
    std::ofstream(path) << "products/P1 " << kKey << "\nuserid/42 " << kKey << "\n";
    ASSERT_EQ(store.reload(), "");
    EXPECT_EQ(store.table()->size(), 2u);
    EXPECT_EQ(first->size(), 1u) << "a reader's table changed under it";
}

}  // namespace
}  // namespace miraveltoken::keystore

// The key store: the four kinds of scope with names as tokens escape them, a device's own keys
// before its product's, two keys while a key rotates, every line that cannot be read named with
// its line, and a failed reload that keeps the keys in force. Tokens from Python's hmac module
// check that what is read verifies what was signed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
         "keys:2:26: the word after the scope is not a key: a name with a space writes it as %20"},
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

// Whether text holds a run of eight characters of word.
bool Quotes(const std::string& text, std::string_view word) {
    for (std::size_t i = 0; i + 8 <= word.size(); ++i) {
        if (text.find(word.substr(i, 8)) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A line whose keys are in another form than standard padded Base64, or in the wrong place, is
// refused without a word of its keys in the message: it goes to logs that many can read.
TEST(KeyTable, NoMessageQuotesAKey) {
    const std::string urlSafe = "-__7__v_-__7__v_-__7__v_-__7__v_";
    const std::string unpadded = "ZGV2aWNlLWtleS1vZi10aGUtZmxlZXQtMg";
    const std::string padded = "ZGV2aWNlLWtleS1vZi10aGUtZmxlZXQ=";
    const std::string lines[] = {
        "products/P1 " + urlSafe + " " + padded,   // a rotation from a URL-safe key
        "products/P1 " + unpadded + " " + padded,  // from an unpadded one
        "products/P1 " + padded + " " + urlSafe,   // to a URL-safe key
        "products/P1 " + urlSafe,
        padded + " products/P1",                                 // the key first
        padded,                                                  // a key alone
        "products/P1 " + padded + " " + padded + " " + urlSafe,  // a third key
        "userid/u " + padded + "%",
        "products/P1 " + padded + padded,  // too long
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        KeyTable table;
        const std::string problem = ReadInto(table, line + "\n");
        ASSERT_NE(problem, "");
        for (const std::string& key : {urlSafe, unpadded, padded}) {
            EXPECT_FALSE(Quotes(problem, key)) << problem;
        }
    }
}

// Short keys are summed up in one warning, however many there are.
TEST(KeyTable, WarnsOfShortKeysOnceWithTheFirstPlaces) {
    KeyTable table;
    ASSERT_EQ(ReadInto(table, "products/P1 " + kKey + "\nuserid/u1  " + kKey + " YWJjZA==\n"), "");
    EXPECT_EQ(table.size(), 2u) << "a short key is used all the same";
    ASSERT_EQ(table.warnings().size(), 1u);
    EXPECT_EQ(table.warnings()[0],
              "keys: 1 key is shorter than 16 bytes, which is easy to guess, and used all the same "
              "(line:column 2:57)");
    std::string many;
    for (int i = 1; i <= 1000; ++i) {
        many += "userid/u" + std::to_string(i) + " YWJjZA==\n";
    }
    ASSERT_EQ(ReadInto(table, many), "");
    ASSERT_EQ(table.warnings().size(), 1u);
    EXPECT_EQ(table.warnings()[0],
              "keys: 1000 keys are shorter than 16 bytes, which is easy to guess, and used all the "
              "same (line:column 1:11, 2:11, 3:11, 4:11, 5:11, …)");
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

// A fleet of devices of three products, their lines interleaved, with comments and blank lines:
// each device's key is made from its number.
std::string DeviceKey(int i, int keyVersion = 0) {
    char key[64];
    std::snprintf(key, sizeof key, "%032d", i * 7 + keyVersion);
    return key;
}

std::string Fleet(int devices, int keyVersion = 0) {
    std::string text = "# a fleet\n";
    for (int i = 0; i < devices; ++i) {
        text += "products/P" + std::to_string(i % 3) + "/devices/d" + std::to_string(i) + " " +
                DeviceKey(i, keyVersion) + (i % 10 == 0 ? "   # tenth\n\n" : "\n");
    }
    return text;
}

// A token of the fleet's device i, signed with its key.
std::string DeviceToken(int i) {
    Request device;
    const std::string product = "P" + std::to_string(i % 3);
    const std::string name = "d" + std::to_string(i);
    const std::string key = DeviceKey(i);
    device.productId = product;
    device.deviceName = name;
    device.key = key;
    device.et = 1893427200;
    return MakeToken(device).token.text;
}

std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
    return path;
}

// A file read in parts of a few lines each, on threads of their own, holds what it holds read in
// one part, and names a scope given twice by the same lines.
TEST(KeyStore, ReadsAFileInManyPartsAsInOne) {
    const std::string text = Fleet(3000);
    const std::string path = WriteFile("parts.keys", text);
    KeyTable whole;
    ASSERT_EQ(whole.load(path), "");
    KeyTable parts(kAllMethods, 512);
    ASSERT_EQ(parts.load(path), "");
    ASSERT_EQ(parts.size(), 3000u);
    for (int i = 0; i < 3000; i += 7) {
        const std::string token = DeviceToken(i);
        for (const KeyTable* table : {&whole, &parts}) {
            ASSERT_EQ(Verify(token, *table, 1697990400).verdict, Verdict::Accepted) << i;
        }
    }
    EXPECT_FALSE(parts.keysFor(Scope(AppType::MqttPassword, "P1", "d0")).count);
    for (const char* product : {"P0", "P1", "P2"}) {
        EXPECT_TRUE(parts.hasProduct(product));
    }
    const std::string twice =
        WriteFile("twice.keys", text + "products/P1/devices/d4 " + kKey + "\n");
    for (const std::size_t leastPart : {kLeastPart, std::size_t{512}}) {
        KeyTable refused(kAllMethods, leastPart);
        EXPECT_EQ(refused.load(twice),
                  twice +
                      ":3302:1: \"products/P1/devices/d4\" has keys already, on line 7: give a "
                      "scope one line, with its one or two keys");
    }
}

// A reload shares the blocks of entries that did not change with the table in force.
TEST(KeyStore, AReloadHoldsTwiceOnlyTheBlocksThatChanged) {
    const std::string path = WriteFile("shared.keys", Fleet(20000));
    KeyStore store(path, kAllMethods, 4096);
    ASSERT_EQ(store.start(), "");
    const std::shared_ptr<const KeyTable> first = store.table();
    ASSERT_GT(first->blocks(), 20u);
    EXPECT_EQ(first->newBlocks(), first->blocks());
    ASSERT_EQ(store.reload(), "");
    EXPECT_EQ(store.table()->newBlocks(), 0u) << "an unchanged file took new blocks";
    std::string changed = Fleet(20000);
    changed.replace(changed.find("products/P1/devices/d10000 ") + 27, 4, "ABCD");
    WriteFile("shared.keys", changed);
    ASSERT_EQ(store.reload(), "");
    EXPECT_EQ(store.table()->newBlocks(), 1u);
}

// What would put no keys in force, or part of a file, or block the process, is refused, and the
// keys in force stay. The keys file is a link that each case points elsewhere.
TEST(KeyStore, RefusesWhatIsNotOneWholeFileWithKeys) {
    const std::string dir = ::testing::TempDir();
    const std::string link = dir + "store.keys";
    const auto pointTo = [&link](const std::string& target) {
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    };
    pointTo(WriteFile("store.good", "products/P1 " + kKey + "\n"));
    KeyStore store(link);
    ASSERT_EQ(store.start(), "");
    const std::shared_ptr<const KeyTable> inForce = store.table();
    const std::string fifo = dir + "store.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {WriteFile("store.empty", ""),
         ": holds no keys (no line with a scope and a key), and would refuse every token"},
        {WriteFile("store.comments", "# comments only\n\n"), ": holds no keys"},
        {fifo, ": is not a regular file"},  // no writer: refused, not waited for
        {dir, ": is not a regular file"},
        {dir + "store.missing", ": cannot be opened: No such file or directory"},
    };
    for (const auto& [target, message] : cases) {
        SCOPED_TRACE(target);
        pointTo(target);
        const std::string problem = store.reload();
        EXPECT_EQ(problem.rfind(link + message, 0), 0u) << problem;
        EXPECT_EQ(store.table(), inForce);
    }
    // At a start, a file without keys is put in force with a warning.
    pointTo(dir + "store.empty");
    KeyStore empty(link);
    ASSERT_EQ(empty.start(), "");
    EXPECT_EQ(empty.table()->size(), 0u);
    EXPECT_EQ(empty.table()->warnings(),
              std::vector<std::string>{link + ": holds no keys (no line with a scope and a key): "
                                              "every token is refused until it is read again "
                                              "with keys"});
    ::unlink(fifo.c_str());
}

// A file rewritten in place while a reload reads it (cat new > keys) is never put in force in
// part: each reload puts the whole of one version in force, or none.
TEST(KeyStore, AReloadNeverPutsPartOfAChangingFileInForce) {
    const std::string path = WriteFile("changing.keys", Fleet(40000));
    const std::string next = Fleet(40000, 1);
    KeyStore store(path, kAllMethods, 64 << 10);
    ASSERT_EQ(store.start(), "");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const std::string versions[] = {Fleet(40000), next};
        for (int i = 0; i < 2000 && !done; ++i) {
            WriteFile("changing.keys", versions[i % 2]);  // truncated, then one write
        }
    });
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string problem = store.reload();
        if (!problem.empty()) {
            // Read as the writer had just emptied it, or as it changed.
            EXPECT_TRUE(problem.find("changed while it was read") != std::string::npos ||
                        problem.find("holds no keys") != std::string::npos)
                << problem;
            ++refused;
            continue;
        }
        ASSERT_EQ(store.table()->size(), 40000u);
    }
    done = true;
    writer.join();
    EXPECT_GT(refused, 0) << "no reload met the file changing: the test proves nothing";
}

// Readers verify while reloads read the file in parts on threads of their own and put tables in
// force: each reader sees one table whole, with its keys (the ThreadSanitizer build runs it).
TEST(KeyStore, VerifiesWhileItReloads) {
    const std::string path = WriteFile("concurrent.keys", Fleet(3000));
    KeyStore store(path, kAllMethods, 4096);
    ASSERT_EQ(store.start(), "");
    std::vector<std::string> tokens;
    for (int i = 0; i < 3000; i += 11) {
        tokens.push_back(DeviceToken(i));
    }
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                for (const std::string& token : tokens) {
                    refused +=
                        Verify(token, *store.table(), 1697990400).verdict != Verdict::Accepted;
                }
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(store.reload(), "");
    }
    done = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace miraveltoken::keystore

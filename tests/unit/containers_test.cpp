// The container family: holes, growth, packing, the binary search and every
// fatal misuse with its numbers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "in_temp_dir.h"
#include "tables/containers.h"
#include "tables/string_map.h"

namespace {

// An item that records its destruction through the base class.
struct Probe : tobject {
    int* destroyed;
    std::string key;
    Probe(int* d, std::string k = "") : destroyed(d), key(std::move(k)) {}
    ~Probe() override { ++*destroyed; }
};
std::string_view sort_key(const Probe& p) { return p.key; }

using Array = object_array<std::string>;
std::string* s(const char* text) { return new std::string(text); }

struct ContainersTest : InTempDir {};

struct FatalCase {
    const char* what;
    std::function<void()> run;
    const char* message;
};

TEST_F(ContainersTest, EveryMisuseIsFatalWithItsNumbers) {
    const FatalCase cases[] = {
        {"negative delta", [] { Array a(0, -1); }, "array negative delta"},
        {"hole read", [] { Array a(0, 16); a.insert(5, s("x")); (void)a.at(2); },
         "array at 2 error"},
        {"delta 0 full add", [] { Array a(2, 0); a.add(s("a")); a.add(s("b")); a.add(s("c")); },
         "array increase error"},
        {"delta 0 full insert", [] { Array a(1, 0); a.add(s("a")); a.insert(0, s("b")); },
         "array increase error"},
        {"delta 0 put past limit", [] { Array a(1, 0); a.put(1, s("a")); },
         "array increase error"},
        {"put on occupied slot",
         [] { Array a(0, 16); for (int i = 0; i < 5; ++i) a.add(s("x")); a.put(3, s("y")); },
         "array item 3 put error"},
        {"put at -1", [] { Array a(0, 16); a.add(s("x")); a.put(-1, s("y")); },
         "array item -1 put error"},
        {"at -1", [] { Array a(0, 16); for (int i = 0; i < 3; ++i) a.add(s("x")); (void)a.at(-1); },
         "array index -1 out of range [0..2]"},
        {"at 3 of 3", [] { Array a(0, 16); for (int i = 0; i < 3; ++i) a.add(s("x")); (void)a.at(3); },
         "array index 3 out of range [0..2]"},
        {"at 0 of empty", [] { Array a(0, 16); (void)a.at(0); },
         "array index 0 out of range [0..-1]"},
        {"negative insert", [] { Array a(0, 16); a.insert(-1, s("x")); },
         "array negative insert index"},
        {"limit below count", [] { Array a(0, 16); a.insert(9, s("x")); a.set_limit(5); },
         "array set_limit error"},
        // A limit that no longer fits the 32-bit field is an allocation failure.
        {"limit past INT32_MAX", [] { Array a(0, 16); a.put(INT32_MAX, s("x")); },
         "unable to realloc 2147483647 bytes"},
        {"insert past INT32_MAX", [] { Array a(0, 1 << 30); a.insert(INT32_MAX - 1, s("x")); },
         "unable to realloc 2147483647 bytes"},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove("error_log");
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(254), "");
        EXPECT_EQ(logged(), std::string(c.message) + "\n");
    }
}

TEST_F(ContainersTest, InsertPastTheEndLeavesHoles) {
    Array a(0, 16);
    a.insert(5, s("x"));
    EXPECT_EQ(a.count, 6);
    EXPECT_EQ(a.limit, 16);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(a.exists(i)) << i;
    EXPECT_EQ(*a.at(5), "x");
    EXPECT_FALSE(a.exists(6));
    EXPECT_FALSE(a.exists(-1));

    // Inserting below count moves the later slots, holes included.
    a.insert(0, s("first"));
    EXPECT_EQ(a.count, 7);
    EXPECT_EQ(*a.at(0), "first");
    EXPECT_FALSE(a.exists(1));
    EXPECT_EQ(*a.at(6), "x");

    // put fills a hole; past the end it extends the array.
    a.put(3, s("three"));
    EXPECT_EQ(*a.at(3), "three");
    a.put(40, s("far"));
    EXPECT_EQ(a.count, 41);
    EXPECT_EQ(a.limit, 48);
}

TEST_F(ContainersTest, GrowthIsInStepsOfDelta) {
    Array a(5, 5);
    EXPECT_EQ(a.limit, 5);
    for (int i = 0; i < 6; ++i) a.add(s("x"));
    EXPECT_EQ(a.limit, 10);
    // One insert far out takes as many steps as needed, no more.
    a.insert(23, s("y"));
    EXPECT_EQ(a.limit, 25);
    EXPECT_EQ(a.count, 24);

    // A delta-0 array takes items until it is full and never shrinks.
    Array fixed(3, 0);
    for (int i = 0; i < 3; ++i) fixed.add(s("x"));
    fixed.remove(0);
    fixed.remove(0);
    EXPECT_EQ(fixed.count, 1);
    EXPECT_EQ(fixed.limit, 3);
}

TEST_F(ContainersTest, PackClosesHolesAndGivesBackWholeSteps) {
    // remove of an index that holds nothing still closes the holes.
    Array a(0, 16);
    a.add(s("a"));
    a.add(s("b"));
    a.add(s("c"));
    a.destroy(1);
    EXPECT_EQ(a.count, 3);
    a.remove(7);
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(*a.at(0), "a");
    EXPECT_EQ(*a.at(1), "c");

    // Emptied from limit 48 with delta 16, pack stops at 16: never at count.
    Array b(0, 16);
    for (int i = 0; i < 40; ++i) b.add(s("x"));
    EXPECT_EQ(b.limit, 48);
    for (int i = 0; i < 40; ++i) b.destroy(i);
    b.pack();
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.limit, 16);

    // 17 items left of 48 slots: one step of 16 goes, 32 > 17 stays.
    Array c(0, 16);
    for (int i = 0; i < 40; ++i) c.add(s("x"));
    for (int i = 17; i < 40; ++i) c.destroy(i);
    c.pack();
    EXPECT_EQ(c.limit, 32);
}

TEST_F(ContainersTest, ItemsAreDestroyedThroughTheBaseClass) {
    int destroyed = 0;
    {
        object_array<tobject> a(0, 4);
        for (int i = 0; i < 3; ++i) a.add(new Probe(&destroyed));
        a.insert(6, new Probe(&destroyed));  // leaves holes
        a.destroy(0);
        EXPECT_EQ(destroyed, 1);
        a.destroy(0);  // already empty: nothing
        a.destroy(99);
        EXPECT_EQ(destroyed, 1);
        tobject* taken = a.release(1);
        ASSERT_NE(taken, nullptr);
        EXPECT_FALSE(a.exists(1));
        delete taken;
        EXPECT_EQ(destroyed, 2);
    }
    EXPECT_EQ(destroyed, 4);
}

TEST_F(ContainersTest, SortedArrayBinarySearch) {
    int destroyed = 0;
    sorted_array<Probe, std::string_view> a(5, 5);
    int32_t pos = -1;
    EXPECT_FALSE(a.find("x", pos));
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(a.find_item("x"), nullptr);

    // Insert at the position find gives; "B" sorts before "a", the empty
    // (absent) key before everything.
    for (const char* k : {"m", "a", "B", "z", "", "c"}) {
        ASSERT_FALSE(a.find(k, pos)) << k;
        a.insert(pos, new Probe(&destroyed, k));
    }
    std::string order;
    for (int i = 0; i < a.count; ++i) order += "[" + a.at(i)->key + "]";
    EXPECT_EQ(order, "[][B][a][c][m][z]");

    EXPECT_TRUE(a.find("c", pos));
    EXPECT_EQ(pos, 3);
    EXPECT_FALSE(a.find("b", pos));
    EXPECT_EQ(pos, 3);
    EXPECT_FALSE(a.find("zz", pos));
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(a.find_item("")->key, "");
    EXPECT_EQ(a.find_item("m")->key, "m");

    // Replacing in place: destroy, then put at the same position.
    ASSERT_TRUE(a.find("m", pos));
    a.destroy(pos);
    a.put(pos, new Probe(&destroyed, "m"));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a.count, 6);
}

// Both binary searches over many keys inserted in a scrambled order: every
// key is found at its rank, and a key between two neighbours is not found
// but gets the rank of the later one.
TEST_F(ContainersTest, BinarySearchesAgreeWithTheSortedOrder) {
    const int n = 200;
    auto key = [](int i) { return std::string(1, char('a' + i % 26)) + std::to_string(1000 + i); };
    std::vector<std::string> sorted_keys;
    for (int i = 0; i < n; ++i) sorted_keys.push_back(key(i));
    std::sort(sorted_keys.begin(), sorted_keys.end());

    int destroyed = 0;
    sorted_array<Probe, std::string_view> a(5, 5);
    string_map m;
    for (int j = 0; j < n; ++j) {
        int i = (j * 73) % n;  // 73 is prime to 200: every index once
        int32_t pos;
        ASSERT_FALSE(a.find(key(i), pos));
        a.insert(pos, new Probe(&destroyed, key(i)));
        m.set(key(i), key(i));
    }
    ASSERT_EQ(a.count, n);
    ASSERT_EQ(m.count(), size_t(n));
    for (int r = 0; r < n; ++r) {
        SCOPED_TRACE(sorted_keys[r]);
        EXPECT_EQ(a.at(r)->key, sorted_keys[r]);
        int32_t pos = -1;
        EXPECT_TRUE(a.find(sorted_keys[r], pos));
        EXPECT_EQ(pos, r);
        ASSERT_NE(m.get(sorted_keys[r]), nullptr);
        EXPECT_EQ(*m.get(sorted_keys[r]), sorted_keys[r]);
        std::string between = sorted_keys[r] + "!";  // sorts right after key r
        EXPECT_FALSE(a.find(between, pos));
        EXPECT_EQ(pos, r + 1);
        EXPECT_EQ(m.get(between), nullptr);
    }
    EXPECT_EQ(destroyed, 0);
}

TEST_F(ContainersTest, CompareKeys) {
    std::string empty, big = "B", small = "a", high = "\xe0";
    EXPECT_EQ(compare_keys(nullptr, nullptr), 0);
    EXPECT_LT(compare_keys(nullptr, &empty), 0);
    EXPECT_GT(compare_keys(&empty, nullptr), 0);
    EXPECT_LT(compare_keys(&big, &small), 0);
    // Bytes compare as unsigned values.
    EXPECT_GT(compare_keys(&high, &small), 0);
    EXPECT_EQ(compare_keys(&small, &small), 0);
    EXPECT_GT(compare_keys(std::string_view("\xe0"), std::string_view("a")), 0);
}

TEST_F(ContainersTest, StringMap) {
    string_map m;
    EXPECT_EQ(m.get("x"), nullptr);

    m.set("k", "one");
    m.set("k", "two");
    ASSERT_EQ(m.count(), 1u);
    EXPECT_EQ(*m.get("k"), "two");

    for (const char* k : {"b", "B", "a", "\xe0", "ab"}) m.set(k, k);
    std::vector<std::string> keys;
    for (const auto& [key, value] : m) {
        keys.push_back(key);
        EXPECT_EQ(value, key == "k" ? "two" : key);
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "k", "\xe0"}));

    // The empty value is the absent value: setting it deletes.
    m.set("k", "");
    EXPECT_EQ(m.get("k"), nullptr);
    EXPECT_EQ(m.count(), 5u);
    // put keeps even an empty value (a macro with an empty body).
    m.put("k", "");
    ASSERT_NE(m.get("k"), nullptr);
    EXPECT_EQ(*m.get("k"), "");
    m.remove("k");
    m.remove("nothing");
    EXPECT_EQ(m.count(), 5u);
    m.remove("B");
    EXPECT_EQ(m.get("B"), nullptr);
    EXPECT_EQ(m.count(), 4u);

    std::string owned = "given";
    m.set_owned("o", std::move(owned));
    EXPECT_EQ(*m.get("o"), "given");
    // get returns the stored value itself.
    EXPECT_EQ(m.get("o"), m.get("o"));
    for (const char* k : {"a", "ab", "b", "o", "\xe0"}) m.remove(k);
    EXPECT_EQ(m.count(), 0u);
}

// Random sets and removals against std::map: removal closes the hole in the
// probe run, so every key still present must stay findable, every value
// pointer must stay put while its key is untouched, and removed entries are
// reused.
TEST_F(ContainersTest, StringMapAgainstStdMap) {
    string_map m;
    std::map<std::string, std::string> model;
    std::map<std::string, const std::string*> seen;
    uint64_t x = 88172645463325252ull;
    auto next = [&x] { x ^= x << 13; x ^= x >> 7; x ^= x << 17; return x; };
    for (int step = 0; step < 200000; ++step) {
        std::string key = "k" + std::to_string(next() % 3000);
        if (next() % 3 == 0) {
            m.remove(key);
            model.erase(key);
            seen.erase(key);
        } else {
            std::string value = std::to_string(step);
            m.set(key, value);
            model[key] = value;
            if (!seen.count(key)) seen[key] = m.get(key);
            ASSERT_EQ(m.get(key), seen[key]) << key;
        }
        if (step % 20000 == 0 || step == 199999) {
            ASSERT_EQ(m.count(), model.size());
            for (const auto& [k, v] : model) {
                const std::string* got = m.get(k);
                ASSERT_NE(got, nullptr) << k;
                ASSERT_EQ(*got, v);
                ASSERT_EQ(got, seen[k]);
            }
            size_t walked = 0;
            for (const auto& [k, v] : m) {
                ASSERT_EQ(model.at(k), v);
                ++walked;
            }
            ASSERT_EQ(walked, model.size());
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include "cache/tombstones.h"
#include "cache_test_support.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;

class Tombstones : public test::CacheFixture {
protected:
    fs::path file() const { return root / ".lumivander-tombstones.json"; }
};

TEST_F(Tombstones, FirstDeletionCreatesTheFileAndRestoringLeavesAnEmptyObject) {
    EXPECT_FALSE(cache::is_run_tombstoned("ns__p", "r1"));
    ASSERT_TRUE(cache::write_tombstones("ns__p", "r1", "rec-1").has_value());
    EXPECT_EQ(slurp(file()), R"({"ns__p/r1":"rec-1"})");
    EXPECT_TRUE(cache::is_run_tombstoned("ns__p", "r1"));
    EXPECT_FALSE(cache::is_run_tombstoned("ns__p", "r2"));

    ASSERT_TRUE(cache::write_tombstones("ns__a", "r0", "checkpoint-purged").has_value());
    EXPECT_EQ(slurp(file()), R"({"ns__a/r0":"checkpoint-purged","ns__p/r1":"rec-1"})") << "compact, sorted";
    ASSERT_TRUE(cache::write_tombstones("ns__p", "r1", std::nullopt).has_value());
    ASSERT_TRUE(cache::write_tombstones("ns__a", "r0", std::nullopt).has_value());
    ASSERT_TRUE(cache::write_tombstones("ns__a", "never", std::nullopt).has_value()) << "removing an absent key";
    EXPECT_EQ(slurp(file()), "{}");
}

TEST_F(Tombstones, PresenceOfTheKeyCountsWhateverItsValue) {
    put_file(file(), R"({"ns__p/a":null,"ns__p/b":"checkpoint-purged","ns__p/c":7})");
    for (const char* run : {"a", "b", "c"}) EXPECT_TRUE(cache::is_run_tombstoned("ns__p", run)) << run;
}

TEST_F(Tombstones, AnUnusableFileMeansNothingIsTombstonedButIsNeverOverwritten) {
    for (std::string text : {"not json", "[\"ns__p/a\"]", "\"ns__p/a\""}) {
        put_file(file(), text);
        EXPECT_FALSE(cache::is_run_tombstoned("ns__p", "a")) << text;
        // Rewriting would drop whatever entries the file really holds.
        EXPECT_FALSE(cache::write_tombstones("ns__p", "b", "rec").has_value()) << text;
        EXPECT_EQ(slurp(file()), text);
    }
}

}  // namespace
}  // namespace k4

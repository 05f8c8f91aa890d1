#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "cache/recycle_bin.h"
#include "cache/tombstones.h"
#include "cache_test_support.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::slurp;

class Tombstones : public test::CacheFixture {
protected:
    void SetUp() override {
        test::CacheFixture::SetUp();
        cache::forget_tombstones_in_memory();
    }
    fs::path file() const { return root / ".lumivander-tombstones.json"; }
    fs::path journal() const { return root / ".lumivander-tombstones.journal"; }
    // An object large enough that changes go to the journal: `n` runs "ns__big/r<i>".
    std::string big_object(int n) const {
        Json j = Json::object();
        for (int i = 0; i < n; ++i) j[fmt::format("ns__big/r{}", i)] = fmt::format("rec-{:08}", i);
        return dump_json(j);
    }
    // What a new start of the program sees: nothing held in memory.
    void restart() { cache::forget_tombstones_in_memory(); }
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

TEST_F(Tombstones, AChangeToALargeFileGoesToTheJournalAndSurvivesARestart) {
    const std::string object = big_object(3000);
    ASSERT_GT(object.size(), cache::kTombstonesJournalFrom);
    put_file(file(), object);
    ASSERT_TRUE(cache::write_tombstones("ns__p", "new", "rec-new").has_value());
    ASSERT_TRUE(cache::write_tombstones("ns__big", "r7", std::nullopt).has_value());
    EXPECT_EQ(slurp(file()), object) << "the object is not rewritten for one change";
    EXPECT_TRUE(fs::exists(journal()));
    for (bool after_restart : {false, true}) {
        if (after_restart) restart();
        EXPECT_TRUE(cache::is_run_tombstoned("ns__p", "new")) << after_restart;
        EXPECT_FALSE(cache::is_run_tombstoned("ns__big", "r7")) << after_restart;
        EXPECT_TRUE(cache::is_run_tombstoned("ns__big", "r8")) << after_restart;
        EXPECT_EQ(cache::tombstone_count(root), 3000u) << after_restart;
    }
}

TEST_F(Tombstones, TheObjectCatchesUpWithItsJournalAndKeepsEveryTombstone) {
    put_file(file(), big_object(2000));
    // Enough changes for the journal to outgrow half the object: it is folded back.
    auto name = [](int i) { return fmt::format("n{}-{}", i, std::string(200, 'n')); };
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(cache::write_tombstones("ns__p", name(i), "rec").has_value());
    restart();
    Json object = parse_json(slurp(file()));
    ASSERT_TRUE(object.is_object());
    EXPECT_GT(object.size(), 2000u) << "folded at least once";
    EXPECT_EQ(cache::tombstone_count(root), 2600u);
    for (int i : {0, 299, 599}) EXPECT_TRUE(cache::is_run_tombstoned("ns__p", name(i))) << i;
    for (int i : {0, 999, 1999}) EXPECT_TRUE(cache::is_run_tombstoned("ns__big", fmt::format("r{}", i))) << i;
}

TEST_F(Tombstones, ARecordCutShortByACrashNeverCountsNorSpoilsTheNextOne) {
    put_file(file(), big_object(2000));
    ASSERT_TRUE(cache::write_tombstones("ns__p", "whole", "rec").has_value());
    {
        std::ofstream out(journal(), std::ios::binary | std::ios::app);
        out << R"(["+","ns__p/cut","re)";
    }
    restart();
    EXPECT_TRUE(cache::is_run_tombstoned("ns__p", "whole"));
    EXPECT_FALSE(cache::is_run_tombstoned("ns__p", "cut"));
    ASSERT_TRUE(cache::write_tombstones("ns__p", "after", "rec").has_value());
    restart();
    EXPECT_TRUE(cache::is_run_tombstoned("ns__p", "after")) << "the next record starts on a line of its own";
    EXPECT_TRUE(cache::is_run_tombstoned("ns__p", "whole"));
}

TEST_F(Tombstones, AFileChangedBehindTheProgramsBackIsReadAgain) {
    EXPECT_FALSE(cache::is_run_tombstoned("ns__p", "a"));
    put_file(file(), R"({"ns__p/a":"x"})");
    EXPECT_TRUE(cache::is_run_tombstoned("ns__p", "a"));
    // A journal that continues another object (this one was replaced by someone else) is not
    // laid over it.
    put_file(file(), big_object(2000));
    ASSERT_TRUE(cache::write_tombstones("ns__big", "r1", std::nullopt).has_value());
    put_file(file(), R"({"ns__big/r1":"restored elsewhere"})");
    EXPECT_TRUE(cache::is_run_tombstoned("ns__big", "r1"));
    EXPECT_EQ(cache::tombstone_count(root), 1u);
    ASSERT_TRUE(cache::write_tombstones("ns__p", "b", "rec").has_value());
    restart();
    EXPECT_TRUE(cache::is_run_tombstoned("ns__p", "b"));
    EXPECT_TRUE(cache::is_run_tombstoned("ns__big", "r1"));
}

// ---- pruning at the start

struct PruneCase {
    const char* name;
    const char* value;          // the tombstone's value (JSON)
    const char* entry_status;   // the bin entry named by the value, or nullptr for none
    bool folder_at_run_place;
    bool kept;
};
class TombstonePruning : public Tombstones, public ::testing::WithParamInterface<PruneCase> {};

TEST_P(TombstonePruning, DropsOnlyWhatCanNeverComeBack) {
    const PruneCase& c = GetParam();
    put_file(file(), std::string(R"({"ns__p/run":)") + c.value + "}");
    if (c.entry_status) {
        const fs::path entry = root / cache::kTrashName / "rec-1";
        if (std::string(c.entry_status) == "unreadable") put_file(entry / cache::kManifestName, "{not json");
        else put_file(entry / cache::kManifestName, dump_json(Json{{"id", "rec-1"}, {"status", c.entry_status}}));
    }
    if (c.folder_at_run_place) fs::create_directories(root / "ns__p" / "run");
    auto dropped = cache::prune_tombstones(root);
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    EXPECT_EQ(*dropped, c.kept ? 0u : 1u);
    restart();
    EXPECT_EQ(cache::is_run_tombstoned("ns__p", "run"), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TombstonePruning,
    ::testing::Values(PruneCase{"purged_entry", R"("rec-1")", "purged", false, false},
                      PruneCase{"aborted_entry", R"("rec-1")", "aborted", false, false},
                      PruneCase{"entry_gone", R"("rec-1")", nullptr, false, false},
                      PruneCase{"purged_checkpoint", R"("checkpoint-purged")", nullptr, false, false},
                      PruneCase{"null_value", "null", nullptr, false, false},
                      PruneCase{"still_in_the_bin", R"("rec-1")", "deleted", false, true},
                      PruneCase{"deletion_unfinished", R"("rec-1")", "pending", false, true},
                      PruneCase{"restore_unfinished", R"("rec-1")", "restoring", false, true},
                      PruneCase{"purge_unfinished", R"("rec-1")", "purging", false, true},
                      PruneCase{"record_unreadable", R"("rec-1")", "unreadable", false, true},
                      PruneCase{"purged_but_a_folder_is_back", R"("rec-1")", "purged", true, true},
                      PruneCase{"purged_checkpoint_folder_back", R"("checkpoint-purged")", nullptr, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tombstones, WhatThisRunOfTheProgramTombstonedOrPurgedOutlivesItsPruning) {
    // A checkpoint purged now, and a run whose purge is recorded now: a page of this run may
    // still hold either, so both stay refused until the program starts again.
    ASSERT_TRUE(cache::write_tombstones("ns__p", "checkpoint-a", "checkpoint-purged").has_value());
    put_file(file(), dump_json(Json{{"ns__p/checkpoint-a", "checkpoint-purged"}, {"ns__p/run", "rec-1"},
                                    {"ns__p/old", "rec-0"}}));
    put_file(root / cache::kTrashName / "rec-1" / cache::kManifestName, R"({"status":"purged"})");
    cache::hold_tombstone_for_this_run("ns__p", "run");
    ASSERT_EQ(cache::prune_tombstones(root).value_or(99), 1u) << "only the tombstone of an earlier run's purge";
    EXPECT_TRUE(cache::is_run_tombstoned("ns__p", "checkpoint-a"));
    EXPECT_TRUE(cache::is_run_tombstoned("ns__p", "run"));
    EXPECT_FALSE(cache::is_run_tombstoned("ns__p", "old"));
    restart();
    ASSERT_EQ(cache::prune_tombstones(root).value_or(99), 2u);
    EXPECT_EQ(slurp(file()), "{}");
}

TEST_F(Tombstones, PruningAnUnusableFileChangesNothing) {
    put_file(file(), "not json");
    EXPECT_FALSE(cache::prune_tombstones(root).has_value());
    EXPECT_EQ(slurp(file()), "not json");
}

}  // namespace
}  // namespace k4

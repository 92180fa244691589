/*
 * Checks that a StreamLog opened with a sealer stores no plain values and ties each sealed value
 * to its place. FakeSealer makes this visible without real cryptography, since its tag is the
 * additional data itself. The tests work on a real file in a temporary directory and reach beneath
 * the log through store() to read and move raw values. A last test opens a file of zero length.
 */
#include <fstream>

#include "log_fixture.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;

namespace {

// A stand-in for the database cipher: XOR with a key, then the additional data appended as a
// tag, so opening under other additional data fails as authentication would.
struct FakeSealer : ValueSealer {
  // The result is as long as the plain bytes and the additional data together, so an empty value
  // still carries its tag.
  Bytes seal(ByteView plain, ByteView ad) const override {
    Bytes out;
    for (auto b : plain) out.push_back(b ^ 0x5a);
    out.insert(out.end(), ad.begin(), ad.end());
    return out;
  }
  std::expected<Bytes, std::string> open(ByteView sealed, ByteView ad) const override {
    // The length test must come first: with fewer bytes than the tag needs, sealed.end() -
    // ad.size() would point before the buffer.
    if (sealed.size() < ad.size() || !std::equal(ad.begin(), ad.end(), sealed.end() - ad.size()))
      return std::unexpected("an encrypted value failed authentication: wrong key or damaged data");
    Bytes out;
    // XOR with the same byte undoes itself, so the loop of seal is repeated over everything before
    // the tag.
    for (auto b : sealed.first(sealed.size() - ad.size())) out.push_back(b ^ 0x5a);
    return out;
  }
};

}  // namespace

TEST(SealingTest, RecordsAreSealedUnderTheirOffset) {
  // The process id keeps test processes that run at once apart; remove_all clears what an earlier
  // run under the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("tarvik-seal-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "db-streams.tarvik").string();
  {
    auto log = *StreamLog::open(path, std::make_shared<FakeSealer>());
    ASSERT_TRUE(log->create_topic("t", 1));
    ASSERT_TRUE(log->append("t", 0, {LogFixture::rec("k", "secret"), LogFixture::rec("k", "two")}, std::nullopt, false));
    EXPECT_EQ(log->record_at("t", 0, 0).value()->value, bytes("secret"));
    auto rd = log->store().begin_read();
    auto raw = *rd.get(record_tree("t", 0), offset_key(0));
    EXPECT_EQ(raw->find("secret"), std::string::npos);
    // A value moved under another key no longer opens.
    rd.end();
    auto w = log->store().begin_write();
    // The bytes sealed for offset 0 now sit under the key of offset 1. Their tag no longer matches
    // the additional data, so record_at reports a storage error instead of a wrong value.
    ASSERT_TRUE(w->insert(record_tree("t", 0), offset_key(1), *raw));
    ASSERT_TRUE(w->commit());
    auto moved = log->record_at("t", 0, 1);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().fmt(), "storage: an encrypted value failed authentication: wrong key or damaged data");
    // What is left of a run cut by DeleteRecords is sealed under its new first offset.
    ASSERT_TRUE(log->create_topic("cut", 1));
    ASSERT_TRUE(log->append("cut", 0, {LogFixture::rec("a", "1"), LogFixture::rec("b", "2"), LogFixture::rec("c", "3")},
                            std::nullopt, false));
    EXPECT_EQ(*log->delete_records("cut", 0, 1), 1);
    // Offsets 1 and 2 remain. Had the rest kept its old tag, this read would fail to open it.
    auto left = log->read("cut", 0, 1, 1 << 20, false);
    ASSERT_TRUE(left) << left.error().fmt();
    ASSERT_EQ(left->records.size(), 2u);
    EXPECT_EQ(left->records[1].value, bytes("3"));
  }
  std::filesystem::remove_all(dir);
}

TEST(SealingTest, OpenRefusesAnEmptyFile) {
  auto dir = std::filesystem::temp_directory_path() / ("tarvik-empty-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "db-streams.tarvik").string();
  // Creates the file with no bytes in it; open must return an error here and not treat it as a new
  // log.
  std::ofstream(path).close();
  auto r = StreamLog::open(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StreamError::Kind::UNKNOWN_SERVER_ERROR);
  EXPECT_NE(r.error().fmt().find("too short"), std::string::npos) << r.error().fmt();
  std::filesystem::remove_all(dir);
}
